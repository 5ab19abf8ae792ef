/*
 * Checks a set's ids and its variant together, since the same ids can sit in an inline array, a
 * box or a bitmap. make builds a set of a chosen variant through the public calls and verifies it,
 * ids reads a set back, and failure_of turns an expected failure into its message. The table tests
 * pin the variant rules for single operations and for pairs of sets; the closing tests run random
 * operations with fixed seeds against a std::set.
 */
#include "core/structures/hybrid_set/hybrid_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/failure.h"

namespace quillon {
namespace {

using Kind = HybridSet::Kind;
using Ids = std::vector<uint32_t>;

Ids ids(const HybridSet& s) {
  Ids out;
  s.for_each([&](uint32_t id) { out.push_back(id); });
  return out;
}

// Builds a set of the given variant holding exactly `xs` (ascending).
HybridSet make(Kind kind, const Ids& xs) {
  HybridSet s;
  switch (kind) {
    case Kind::Empty: break;
    case Kind::Small:
      // Works for up to 3 ids: a fourth add makes the set Large, and the kind check below then
      // reports it.
      for (uint32_t x : xs) s.add(x);
      break;
    case Kind::Medium: s = HybridSet::medium_of(xs); break;
    case Kind::Large: {
      // A set built by add reaches Large on the fourth call, so short lists need padding: {1}
      // takes three pads, the third of which promotes the set, and an empty list takes four. The
      // pads then come out again, which leaves a Large set holding just xs.
      for (uint32_t x : xs) s.add(x);
      // Pad with ids far above the test ids until the set is a bitmap.
      for (uint32_t pad = 1u << 30; s.kind() != Kind::Large; ++pad) s.add(pad);
      // Four is the most pads that can have been added, and removing one that was not added does
      // nothing. A pad value that xs itself lists is kept.
      for (uint32_t pad = 1u << 30; pad < (1u << 30) + 4; ++pad)
        if (std::find(xs.begin(), xs.end(), pad) == xs.end()) s.remove(pad);
      break;
    }
  }
  EXPECT_EQ(s.kind(), kind);
  EXPECT_EQ(ids(s), xs);
  return s;
}

// Returns a fixed text when nothing is thrown, so a missing failure shows up as a mismatch.
// Exceptions of other types pass through.
std::string failure_of(auto&& f) {
  try {
    f();
  } catch (const InternalFailure& e) {
    return e.what();
  }
  return "no failure";
}

// Checked while compiling: 20 bytes of array plus a one-byte tag make 21, which alignment to 8
// rounds up to 24.
TEST(HybridSet, FitsInAHashMapSlot) { static_assert(sizeof(HybridSet) == 24); }

TEST(HybridSet, FourthAddBecomesLargeEvenForAPresentId) {
  HybridSet s;
  EXPECT_EQ(s.kind(), Kind::Empty);
  for (uint32_t x : {5, 1, 3}) s.add(x);
  EXPECT_EQ(s.kind(), Kind::Small);
  EXPECT_EQ(ids(s), (Ids{1, 3, 5}));
  // Size 3 plus 1 is not below 4, so add promotes without looking whether 3 is held; the bitmap
  // then absorbs the repeat.
  s.add(3);
  EXPECT_EQ(s.kind(), Kind::Large);
  EXPECT_EQ(ids(s), (Ids{1, 3, 5}));

  HybridSet t;
  for (uint32_t x : {4, 3, 2, 1}) t.add(x);
  EXPECT_EQ(t.kind(), Kind::Large);
  EXPECT_EQ(t.size(), 4u);
}

TEST(HybridSet, SingleIsASmallSetOfOne) {
  HybridSet s = HybridSet::single(42);
  EXPECT_EQ(s.kind(), Kind::Small);
  EXPECT_EQ(ids(s), (Ids{42}));
  EXPECT_EQ(s.array()->start(), 2);  // inserted into an empty array: slot 2
}

TEST(HybridSet, RemovingAnAbsentIdChangesNothingInAnyVariant) {
  // Three ids is the most that make can give a Small set, so one list serves all three variants.
  for (Kind kind : {Kind::Small, Kind::Medium, Kind::Large}) {
    HybridSet s = make(kind, {2, 4, 6});
    s.remove(5);
    EXPECT_EQ(s.kind(), kind);
    EXPECT_EQ(ids(s), (Ids{2, 4, 6}));
  }
}

TEST(HybridSet, EmptiedSetKeepsItsVariant) {
  for (Kind kind : {Kind::Small, Kind::Medium, Kind::Large}) {
    HybridSet s = make(kind, {2, 4, 6});
    EXPECT_FALSE(s.is_empty());
    for (uint32_t x : {2, 4, 6}) s.remove(x);
    EXPECT_EQ(s.kind(), kind);
    EXPECT_TRUE(s.is_empty());
    EXPECT_EQ(s.size(), 0u);
  }
}

TEST(HybridSet, EmptyRefusesRemoveAndIsEmpty) {
  HybridSet s;
  EXPECT_EQ(failure_of([&] { s.remove(1); }), "called remove on Empty");
  EXPECT_EQ(failure_of([&] { (void)s.is_empty(); }), "called is_empty on Empty");
  EXPECT_EQ(s.kind(), Kind::Empty);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.contains(0));
}

TEST(HybridSet, BitmapsOfEveryVariantHoldExactlyItsIds) {
  struct Case {
    Kind kind;
    Ids xs;
  };
  // The Large row mixes 0 with an id above the signed 32-bit range, so ids are checked as unsigned
  // values.
  const Case cases[] = {{Kind::Empty, {}},
                        {Kind::Small, {7}},
                        {Kind::Medium, {1, 2, 3, 4}},
                        {Kind::Large, {0, 9, 100000, 4000000000u}}};
  for (const Case& c : cases) {
    HybridSet s = make(c.kind, c.xs);
    EXPECT_EQ(s.to_bitmap().to_vector(), c.xs);
    EXPECT_EQ(ids(s), c.xs);  // to_bitmap leaves the set alone
    EXPECT_EQ(std::move(s).into_bitmap().to_vector(), c.xs);
    EXPECT_EQ(s.kind(), Kind::Empty);  // NOLINT: into_bitmap leaves it Empty
  }
}

TEST(HybridSet, CopiesAreDeep) {
  for (Kind kind : {Kind::Small, Kind::Medium, Kind::Large}) {
    HybridSet original = make(kind, {1, 2});
    HybridSet copy = original;
    // The two copies lose different ids, so a shared box or bitmap would show up as an id missing
    // from the original or from the other copy.
    copy.remove(1);
    HybridSet assigned;
    assigned = original;
    assigned.remove(2);
    EXPECT_EQ(ids(original), (Ids{1, 2}));
    EXPECT_EQ(ids(copy), (Ids{2}));
    EXPECT_EQ(ids(assigned), (Ids{1}));
    EXPECT_EQ(copy.kind(), kind);
  }
}

TEST(HybridSet, RetainInKeepsTheVariant) {
  struct Case {
    Kind kind;
    Ids held;
    Ids keep;
    Ids want;
  };
  // Some keep lists name ids that are not held, such as 11 and 8; these must not enter the set.
  const Case cases[] = {
      {Kind::Empty, {}, {1}, {}},
      {Kind::Small, {1, 5, 9}, {5, 9, 11}, {5, 9}},
      {Kind::Small, {1, 5, 9}, {}, {}},
      {Kind::Medium, {2, 4, 6}, {4, 6, 8}, {4, 6}},
      {Kind::Medium, {2, 4, 6}, {}, {}},
      {Kind::Large, {1, 2, 3, 4, 5}, {2, 5}, {2, 5}},
  };
  for (const Case& c : cases) {
    HybridSet s = make(c.kind, c.held);
    s.retain_in(Bitmap(c.keep));
    EXPECT_EQ(s.kind(), c.kind);
    EXPECT_EQ(ids(s), c.want);
  }
  HybridSet m = make(Kind::Medium, {2, 4, 6});
  m.retain_in(Bitmap{4, 6, 8});
  EXPECT_EQ(m.array()->start(), 0);  // packed from slot 0
}

TEST(HybridSet, MergeTable) {
  struct Side {
    Kind kind;
    Ids xs;
  };
  struct Case {
    Side self, other, want;
  };
  // The rows cover all sixteen pairings of the four variants, because merge chooses its path from
  // both tags. Array pairs also fall on both sides of the limit: Small {1} with Medium {2,3} sums
  // to 3 and stays boxed, while Small {1,2} with Medium {3,4,5} sums to 5 and becomes Large.
  const Case cases[] = {
      {{Kind::Empty, {}}, {Kind::Empty, {}}, {Kind::Empty, {}}},
      {{Kind::Empty, {}}, {Kind::Small, {1, 2}}, {Kind::Small, {1, 2}}},
      {{Kind::Empty, {}}, {Kind::Medium, {1, 2}}, {Kind::Medium, {1, 2}}},
      {{Kind::Empty, {}}, {Kind::Large, {1, 2}}, {Kind::Large, {1, 2}}},
      {{Kind::Small, {1}}, {Kind::Empty, {}}, {Kind::Small, {1}}},
      {{Kind::Medium, {1}}, {Kind::Empty, {}}, {Kind::Medium, {1}}},
      {{Kind::Large, {1}}, {Kind::Empty, {}}, {Kind::Large, {1}}},
      {{Kind::Small, {1, 2}}, {Kind::Small, {2, 3}}, {Kind::Small, {1, 2, 3}}},
      {{Kind::Small, {1, 2}}, {Kind::Small, {3, 4}}, {Kind::Small, {1, 2, 3, 4}}},
      // The plain sum decides: 3 + 2 > 4 although the union has 4 ids, and
      // two equal sets of 3 ids still go to a bitmap.
      {{Kind::Small, {1, 2, 3}}, {Kind::Small, {3, 4}}, {Kind::Large, {1, 2, 3, 4}}},
      {{Kind::Small, {1, 2, 3}}, {Kind::Small, {1, 2, 3}}, {Kind::Large, {1, 2, 3}}},
      {{Kind::Small, {1}}, {Kind::Medium, {2, 3}}, {Kind::Medium, {1, 2, 3}}},
      {{Kind::Small, {1, 2}}, {Kind::Medium, {3, 4, 5}}, {Kind::Large, {1, 2, 3, 4, 5}}},
      {{Kind::Small, {1}}, {Kind::Large, {7}}, {Kind::Large, {1, 7}}},
      {{Kind::Medium, {2, 3}}, {Kind::Small, {1}}, {Kind::Medium, {1, 2, 3}}},
      {{Kind::Medium, {1, 2}}, {Kind::Medium, {3, 4}}, {Kind::Medium, {1, 2, 3, 4}}},
      {{Kind::Medium, {1, 2, 3}}, {Kind::Small, {4, 5}}, {Kind::Large, {1, 2, 3, 4, 5}}},
      {{Kind::Medium, {1}}, {Kind::Large, {2}}, {Kind::Large, {1, 2}}},
      {{Kind::Large, {1}}, {Kind::Small, {2}}, {Kind::Large, {1, 2}}},
      {{Kind::Large, {1}}, {Kind::Medium, {1, 3}}, {Kind::Large, {1, 3}}},
      {{Kind::Large, {1}}, {Kind::Large, {2}}, {Kind::Large, {1, 2}}},
  };
  for (const Case& c : cases) {
    HybridSet s = make(c.self.kind, c.self.xs);
    s.merge(make(c.other.kind, c.other.xs));
    EXPECT_EQ(s.kind(), c.want.kind) << "self " << int(c.self.kind) << " other " << int(c.other.kind);
    EXPECT_EQ(ids(s), c.want.xs) << "self " << int(c.self.kind) << " other " << int(c.other.kind);
  }
}

// add alone never leaves 4 ids in an array.
TEST(HybridSet, AddsAloneKeepAtMostThreeIdsInline) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    HybridSet s;
    std::set<uint32_t> model;
    for (int step = 0; step < 8; ++step) {
      // Eight draws from six values must repeat at least one, so adds of an id already held are
      // exercised too.
      const uint32_t x = rng() % 6;
      s.add(x);
      model.insert(x);
      if (s.kind() == Kind::Small) {
        ASSERT_LE(s.size(), 3u);
      }
      ASSERT_EQ(ids(s), Ids(model.begin(), model.end()));
    }
  }
}

// Random adds, removes, retains and merges against a std::set, compared after
// every operation; the variant never moves back to a smaller one.
TEST(HybridSet, RandomOperationsMatchSetModel) {
  std::mt19937 rng(3);
  // Relies on the tag order running from Empty through Small and Medium to Large.
  auto rank = [](Kind k) { return static_cast<int>(k); };
  for (int round = 0; round < 300; ++round) {
    HybridSet s;
    std::set<uint32_t> model;
    for (int step = 0; step < 40; ++step) {
      const Kind before = s.kind();
      const uint32_t x = rng() % 10;
      switch (rng() % 5) {
        case 0:
        case 1:
          s.add(x);
          model.insert(x);
          break;
        case 2:
          // remove fails on an Empty set. The model is empty at that point as well, so skipping
          // keeps both in step.
          if (s.kind() == Kind::Empty) break;
          s.remove(x);
          model.erase(x);
          break;
        case 3: {
          Bitmap keep;
          std::set<uint32_t> kept;
          for (uint32_t id = 0; id < 10; ++id) {
            if (rng() % 4 == 0) continue;  // drop about a quarter
            keep.add(id);
            if (model.count(id)) kept.insert(id);
          }
          s.retain_in(keep);
          model = kept;
          break;
        }
        case 4: {
          // A random other set of a random variant, at most 4 ids.
          std::set<uint32_t> xs;
          for (int n = rng() % 5; n > 0; --n) xs.insert(rng() % 10);
          // 1 plus 0, 1 or 2 picks Small, Medium or Large; a list with no ids is sent as Empty.
          const Kind kind = xs.empty() ? Kind::Empty : static_cast<Kind>(1 + rng() % 3);
          const Ids other(xs.begin(), xs.end());
          // make cannot build a Small set of 4 ids, so this draw is dropped before either side
          // changes.
          if (kind == Kind::Small && other.size() > 3) break;
          s.merge(make(kind, other));
          model.insert(xs.begin(), xs.end());
          break;
        }
      }
      // Equal ranks pass, since an operation may well keep the variant.
      ASSERT_GE(rank(s.kind()), rank(before));
      ASSERT_EQ(ids(s), Ids(model.begin(), model.end()));
      ASSERT_EQ(s.size(), model.size());
      ASSERT_EQ(s.contains(x), model.count(x) == 1);
    }
  }
}

}  // namespace
}  // namespace quillon
