/*
 * Checks that the true and false sides of a boolean index keep separate id sets and separate
 * staging buffers through staging, flushing, merging and retaining. Staged ids show up in bitmap()
 * for certain only after flush(), so the content checks either flush first or use direct adds.
 */
#include "core/structures/boolean_bitmap/boolean_bitmap.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;

TEST(BooleanBitmap, StagedTrueAndFalseLandInTheirOwnParts) {
  BooleanBitmap b;
  EXPECT_TRUE(b.is_empty());
  b.part(true).stage(1);
  for (uint32_t id : {2, 3, 4}) b.part(false).stage(id);
  EXPECT_FALSE(b.is_empty());  // staged ids count
  b.flush();
  EXPECT_EQ(b.true_ids.bitmap().to_vector(), Ids{1});
  EXPECT_EQ(b.false_ids.bitmap().to_vector(), (Ids{2, 3, 4}));
  EXPECT_EQ(b.true_ids.staged() + b.false_ids.staged(), 0u);
}

TEST(BooleanBitmap, EachPartStagesAtItsOwnCount) {
  BooleanBitmap b;
  for (uint32_t id = 1; id <= 300; ++id) b.part(id % 3 == 0).stage(id);
  // The 129th false id drains the full buffer of 128, leaving 72 of 200 staged; the 100 true ids
  // never fill theirs.
  EXPECT_EQ(b.true_ids.staged(), 100u % 128);
  EXPECT_EQ(b.false_ids.staged(), 200u - 128);
  b.flush();
  EXPECT_EQ(b.true_ids.bitmap().cardinality(), 100u);
  EXPECT_EQ(b.false_ids.bitmap().cardinality(), 200u);
  EXPECT_FALSE(b.true_ids.bitmap().intersects(b.false_ids.bitmap()));
}

TEST(BooleanBitmap, RetainAndMergeWorkOnBothParts) {
  BooleanBitmap a, b;
  a.true_ids.add(1);
  a.false_ids.add(2);
  b.true_ids.add(3);
  b.false_ids.add(4);
  a.merge_from(b);
  // Merging with itself must change neither side.
  a.merge_from(a);
  EXPECT_EQ(a.true_ids.bitmap().to_vector(), (Ids{1, 3}));
  EXPECT_EQ(a.false_ids.bitmap().to_vector(), (Ids{2, 4}));
  a.retain(Bitmap{3, 4});
  EXPECT_EQ(a.true_ids.bitmap().to_vector(), Ids{3});
  EXPECT_EQ(a.false_ids.bitmap().to_vector(), Ids{4});
  a.retain(Bitmap{});
  EXPECT_TRUE(a.is_empty());
}

}  // namespace
}  // namespace quillon
