/*
 * Checks that staged ids reach the bitmap in blocks, with none lost or doubled on the way. The
 * tests stage up to and past the buffer's capacity, flush, and compare bitmap() with the expected
 * ids, while staged() and memory_bytes() show when the buffer fills, drains and is freed. A random
 * run against a shadow model mixes adds, removes, stages and flushes.
 */
#include "core/structures/buffered_bitmap/buffered_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace quillon {
namespace {

// An idle buffered bitmap is a bitmap pointer, a buffer pointer and a count.
static_assert(sizeof(BufferedBitmap<128>) == 3 * sizeof(void*));
// N sets only the size of the heap buffer, so both capacities give the same object size.
static_assert(sizeof(BufferedBitmap<32>) == 3 * sizeof(void*));

std::vector<uint32_t> ids_of(const std::set<uint32_t>& s) { return {s.begin(), s.end()}; }

TEST(BufferedBitmap, StagingAFullBufferLeavesEveryIdInTheBitmapAfterFlush) {
  // Sizes on and beside multiples of 32 meet the drain: 64 leaves 32 staged and 32 in the bitmap,
  // 65 leaves 1 and 64.
  for (size_t n : {1u, 31u, 32u, 33u, 64u, 65u, 1000u}) {
    BufferedBitmap<32> b;
    std::set<uint32_t> want;
    for (uint32_t i = 0; i < n; ++i) {
      b.stage(i * 7 + 1);
      want.insert(i * 7 + 1);
    }
    // A full buffer is drained only when the next id arrives.
    EXPECT_EQ(b.staged(), (n - 1) % 32 + 1) << n;
    EXPECT_EQ(b.bitmap().cardinality(), n - b.staged()) << n;
    b.flush();
    EXPECT_EQ(b.staged(), 0u);
    EXPECT_EQ(b.bitmap().to_vector(), ids_of(want)) << n;
  }
}

TEST(BufferedBitmap, FlushWithNothingStagedChangesNothing) {
  BufferedBitmap<128> b;
  b.flush();
  EXPECT_TRUE(b.bitmap().empty());
  b.add(5);
  b.flush();
  b.flush();
  EXPECT_EQ(b.bitmap().to_vector(), std::vector<uint32_t>{5});
  EXPECT_EQ(b.staged(), 0u);
}

TEST(BufferedBitmap, DirectAndStagedAddOfOneIdLeaveItOnce) {
  BufferedBitmap<128> b;
  b.add(9);
  b.stage(9);
  // Each staged duplicate takes its own buffer slot; the ids become one when the bitmap takes them
  // in.
  b.stage(9);
  b.flush();
  EXPECT_EQ(b.bitmap().to_vector(), std::vector<uint32_t>{9});
}

TEST(BufferedBitmap, HoldsABufferOnlyWhileIdsAreStaged) {
  BufferedBitmap<128> b;
  auto buffer_bytes = [&] { return b.memory_bytes() - sizeof(b) - b.bitmap().heap_bytes(); };
  EXPECT_EQ(buffer_bytes(), 0u);
  b.stage(1);
  EXPECT_EQ(buffer_bytes(), malloc_block_bytes(128 * sizeof(uint32_t)));
  b.flush();
  EXPECT_EQ(buffer_bytes(), 0u);
  EXPECT_EQ(b.bitmap().to_vector(), std::vector<uint32_t>{1});
}

// Shadow model: the bitmap part and the buffer are tracked separately, because
// removal (like every reader) looks only at the bitmap.
TEST(BufferedBitmap, RandomOperationsMatchShadowModel) {
  std::mt19937 rng(12345);
  BufferedBitmap<32> b;
  std::set<uint32_t> in_bitmap;
  std::vector<uint32_t> staged;
  for (int step = 0; step < 20000; ++step) {
    uint32_t id = rng() % 300;
    switch (rng() % 8) {
      case 0:
      case 1:
        b.add(id);
        in_bitmap.insert(id);
        break;
      case 2:
        // A staged copy of the id survives this and enters the bitmap with the next drain.
        b.remove(id);
        in_bitmap.erase(id);
        break;
      case 3:
        b.flush();
        in_bitmap.insert(staged.begin(), staged.end());
        staged.clear();
        break;
      default:
        // Same order as stage(): the full buffer empties before the new id is appended, so staging
        // onto 32 ids leaves 1.
        if (staged.size() == 32) {
          in_bitmap.insert(staged.begin(), staged.end());
          staged.clear();
        }
        b.stage(id);
        staged.push_back(id);
        break;
    }
    ASSERT_EQ(b.staged(), staged.size()) << step;
    ASSERT_EQ(b.bitmap().to_vector(), ids_of(in_bitmap)) << step;
  }
}

TEST(BufferedBitmap, MoveKeepsBitmapAndStagedIds) {
  BufferedBitmap<32> a;
  a.add(1);
  a.stage(2);
  // The buffer and its count move together, so flushing b still adds 2.
  BufferedBitmap<32> b = std::move(a);
  EXPECT_EQ(b.staged(), 1u);
  b.flush();
  EXPECT_EQ(b.bitmap().to_vector(), (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace quillon
