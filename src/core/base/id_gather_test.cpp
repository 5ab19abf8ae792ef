#include "core/base/id_gather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;

// Ids gathered in any order, as a walk meets them, against a std::set: the
// distributions that take each way to the bitmap (a few ids; sparse ids
// sorted; ids dense in their range set in a bitset), containers on both sides
// of roaring's 4,096 ids of an array, ids at both ends of the 32-bit range,
// repeats, and sets added whole as spans or bitmaps (held by address past
// kCopyAtMost ids, copied below).
TEST(IdGather, MatchesModelForEveryDistribution) {
  struct Case {
    const char* name;
    size_t count;
    uint32_t low, span;  // ids drawn from [low, low + span)
    int order = 0;  // 1: added in ascending order, -1: descending (repeats included)
  };
  const Case cases[] = {
      {"none", 0, 0, 1},
      {"a few", 5, 0, 1000},
      {"sparse", 3000, 0, 4000000},
      {"dense, arrays", 3000, 0, 70000},
      {"dense, a full container", 60000, 0, 66000},
      {"dense, every container full", 200000, 1u << 20, 3u << 16},
      {"top of the range", 5000, 0xffffffffu - 9000, 9001},
      {"repeats", 10000, 500, 2000},
      {"ascending, sparse", 3000, 7, 4000000, 1},
      {"ascending, dense", 60000, 0, 66000, 1},
      {"descending, sparse", 3000, 7, 4000000, -1},
      {"descending, repeats", 5000, 3000000, 2000, -1},
  };
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    for (bool with_sets : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (with_sets ? " with sets" : ""));
      std::vector<Bitmap> sets(4);  // outlive the gather: a large bitmap is held, not copied
      IdGather gather;
      std::set<uint32_t> model;
      Ids drawn;
      for (size_t i = 0; i < c.count; ++i) drawn.push_back(c.low + static_cast<uint32_t>(rng() % c.span));
      if (c.order == 1) std::sort(drawn.begin(), drawn.end());
      if (c.order == -1) std::sort(drawn.begin(), drawn.end(), std::greater<>());
      for (uint32_t id : drawn) {
        gather.add(id);
        model.insert(id);
      }
      if (with_sets) {
        for (size_t k = 0; k < sets.size(); ++k) {
          const size_t n = Ids{2, 64, 65, 3000}[k];
          Bitmap& set = sets[k];
          Ids span;
          for (size_t i = 0; i < n; ++i) {
            const uint32_t id = c.low + static_cast<uint32_t>(rng() % c.span);
            set.add(id);
            span.push_back(id);
            model.insert(id);
          }
          gather.add(set);
          gather.add(span);
        }
      }
      EXPECT_EQ(gather.take().to_vector(), Ids(model.begin(), model.end()));
      EXPECT_TRUE(gather.take().empty());  // take() leaves it empty
    }
  }
}

TEST(IdGather, BitmapOfSortedKeepsEachIdOnce) {
  // The last case ends in the top container (ids from 0xFFFF0000), whose
  // end is the input's end.
  for (Ids ids : {Ids{}, Ids{7}, Ids{1, 1, 2, 70000, 70000}, Ids{0xFFFEFFFF, 0xFFFF0000, 0xFFFFFFFF, 0xFFFFFFFF}}) {
    for (uint32_t id = 100; id < 9000; id += 2) ids.insert(ids.end(), {id, id});
    std::sort(ids.begin(), ids.end());
    Ids want = ids;
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(bitmap_of_sorted(ids).to_vector(), want);
  }
}

// A thread lends its given-back blocks again, smallest fitting first, keeps
// the two largest of at most kKeepAtMost ids, and never lends one block
// twice. Each case runs on a new thread, whose spares start empty.
TEST(SpareIds, LendsGivenBackBlocksAndKeepsTheTwoLargest) {
  auto on_new_thread = [](auto body) { std::thread(body).join(); };
  on_new_thread([] {
    SpareIds a(10);
    EXPECT_EQ(a.capacity(), 1024u);  // new blocks start at a size several questions share
    uint32_t* const first = a.data();
    a = SpareIds();  // given back
    SpareIds b(1000), c(1000);
    EXPECT_EQ(b.data(), first);
    EXPECT_NE(c.data(), first);  // lent once at a time
  });
  on_new_thread([] {
    { SpareIds x(2000), y(3000), z(5000); }  // three given back: the 2,000 makes way
    SpareIds small(100), next(100), third(100);
    EXPECT_EQ(small.capacity(), 3000u);
    EXPECT_EQ(next.capacity(), 5000u);
    EXPECT_EQ(third.capacity(), 1024u);
  });
  on_new_thread([] {
    { SpareIds big(SpareIds::kKeepAtMost + 1); }  // too large to keep
    EXPECT_EQ(SpareIds(1).capacity(), 1024u);
    std::vector<uint32_t> ids(SpareIds::kKeepAtMost * 2);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>((i * 2654435761u) % 50000000);
    Ids want = ids;
    std::sort(want.begin(), want.end());
    sort_ids(ids);  // its scratch comes from and goes back to the spares
    EXPECT_EQ(ids, want);
  });
}

}  // namespace
}  // namespace quillon
