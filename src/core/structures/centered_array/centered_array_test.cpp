#include "core/structures/centered_array/centered_array.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/failure.h"

namespace quillon {
namespace {

using Array = CenteredArray<4>;
using Ids = std::vector<uint32_t>;

Ids ids(const Array& a) { return Ids(a.slice().begin(), a.slice().end()); }

Array made_of(std::initializer_list<uint32_t> xs) {
  Array a;
  for (uint32_t x : xs) a.insert(x);
  return a;
}

TEST(CenteredArray, StaysSmall) { static_assert(sizeof(Array) == 20); }

TEST(CenteredArray, WorkedSequenceFromEmpty) {
  Array a;
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.start(), 0);
  a.insert(10);  // re-centred: first element lands in slot 2
  EXPECT_EQ(a.start(), 2);
  EXPECT_EQ(ids(a), (Ids{10}));
  a.insert(5);  // shift right: data[2..4) = [5, 10]
  EXPECT_EQ(a.start(), 2);
  EXPECT_EQ(ids(a), (Ids{5, 10}));
  a.insert(7);  // start + len == 4: re-centre to 1, then shift right
  EXPECT_EQ(a.start(), 1);
  EXPECT_EQ(ids(a), (Ids{5, 7, 10}));
  a.insert(1);  // re-centre to 0, shift right
  EXPECT_EQ(a.start(), 0);
  EXPECT_EQ(ids(a), (Ids{1, 5, 7, 10}));
}

TEST(CenteredArray, InsertShiftsLeftWhenThatSideIsShorter) {
  Array a = made_of({10, 20});  // start 1 after re-centring from slot 2
  a.insert(30);
  ASSERT_EQ(a.start(), 1);
  ASSERT_EQ(ids(a), (Ids{10, 20, 30}));
  Array b = made_of({20});  // [_, _, 20, _]
  b.insert(30);             // [_, _, 20, 30]
  b.insert(10);             // start + len == 4: re-centre to 1, pos 0 < 1: left
  EXPECT_EQ(b.start(), 0);
  EXPECT_EQ(ids(b), (Ids{10, 20, 30}));
}

// [_, _, 5, 10] touches the right edge: a re-centring before the search
// would move it even though nothing is inserted.
TEST(CenteredArray, PresentValueChangesNothing) {
  Array a = made_of({5, 10});
  const uint8_t start = a.start();
  a.insert(5);
  a.insert(10);
  EXPECT_EQ(a.start(), start);
  EXPECT_EQ(ids(a), (Ids{5, 10}));
}

TEST(CenteredArray, FifthValueFailsAndLeavesArrayUnchanged) {
  Array a = made_of({4, 3, 2, 1});
  for (uint32_t x : {9u, 2u}) {  // full even when the value is present
    try {
      a.insert(x);
      FAIL() << "insert into a full array succeeded";
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), "CenteredArray full");
    }
    EXPECT_EQ(ids(a), (Ids{1, 2, 3, 4}));
    EXPECT_EQ(a.start(), 0);
  }
}

TEST(CenteredArray, RemovingTheOnlyElementThenInsertingRecentres) {
  Array a = made_of({8});
  a.remove(8);
  EXPECT_EQ(a.size(), 0u);
  a.insert(3);
  EXPECT_EQ(a.start(), 2);
  EXPECT_EQ(ids(a), (Ids{3}));
}

TEST(CenteredArray, RemoveComparesTheAbsoluteSlotWithHalfTheLength) {
  Array a = made_of({10, 5, 7});  // [_, 5, 7, 10]
  ASSERT_EQ(a.start(), 1);
  a.remove(5);  // abs 1 is not below 3 / 2: 7 and 10 move left
  EXPECT_EQ(a.start(), 1);
  EXPECT_EQ(ids(a), (Ids{7, 10}));

  Array b = made_of({4, 3, 2, 1});  // [1, 2, 3, 4], start 0
  b.remove(1);                      // abs 0 < 2: nothing before it, start moves right
  EXPECT_EQ(b.start(), 1);
  EXPECT_EQ(ids(b), (Ids{2, 3, 4}));
  b.remove(42);  // absent
  EXPECT_EQ(ids(b), (Ids{2, 3, 4}));
  EXPECT_EQ(b.start(), 1);
}

TEST(CenteredArray, UnionTable) {
  struct Case {
    Ids a, b, want;
    uint8_t start;
  };
  const Case cases[] = {
      {{1, 3}, {3, 5}, {1, 3, 5}, 0},
      {{4}, {}, {4}, 1},
      {{}, {4}, {4}, 1},
      {{}, {}, {}, 2},
      {{1, 2}, {1, 2}, {1, 2}, 1},
      {{1, 3}, {2, 4}, {1, 2, 3, 4}, 0},
      {{9}, {1, 5, 7}, {1, 5, 7, 9}, 0},
  };
  for (const Case& c : cases) {
    Array a, b;
    for (uint32_t x : c.a) a.insert(x);
    for (uint32_t x : c.b) b.insert(x);
    a.union_with(b);
    EXPECT_EQ(ids(a), c.want);
    EXPECT_EQ(a.start(), c.start);
  }
}

TEST(CenteredArray, OversizedUnionFailsAndLeavesArrayUnchanged) {
  Array a = made_of({1, 2, 3}), b = made_of({4, 5});
  EXPECT_THROW(a.union_with(b), InternalFailure);
  EXPECT_EQ(ids(a), (Ids{1, 2, 3}));
}

TEST(CenteredArray, PackedStartsAtSlotZero) {
  const uint32_t xs[] = {2, 4, 6};
  Array a = Array::packed(xs);
  EXPECT_EQ(a.start(), 0);
  EXPECT_EQ(ids(a), (Ids{2, 4, 6}));
  a.insert(5);
  EXPECT_EQ(ids(a), (Ids{2, 4, 5, 6}));
}

// Random inserts and removes against a std::set; the slice, the invariant
// start + len <= 4 and the full failure are checked after every operation.
TEST(CenteredArray, RandomOperationsMatchSetModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Array a;
    std::set<uint32_t> model;
    for (int step = 0; step < 50; ++step) {
      const uint32_t x = rng() % 8;
      if (rng() % 2 == 0) {
        if (model.size() == 4) {
          EXPECT_THROW(a.insert(x), InternalFailure);
        } else {
          a.insert(x);
          model.insert(x);
        }
      } else {
        a.remove(x);
        model.erase(x);
      }
      ASSERT_LE(a.start() + a.size(), 4u);
      ASSERT_EQ(ids(a), Ids(model.begin(), model.end()));
      ASSERT_EQ(a.contains(x), model.count(x) == 1);
    }
  }
}

}  // namespace
}  // namespace quillon
