#include "core/structures/m2m/m2m.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;

// Regression: a nibble-sliced relation answers 0x11 and 0x22 here, because
// each of their nibbles matches one of the two real parents.
TEST(M2MU32, NoAnswerForIdsThatMatchRealOnesNibbleByNibble) {
  M2MU32 m;
  m.add(0x12, 7);
  m.add(0x21, 7);
  EXPECT_EQ(m.parents_of(7).to_vector(), (Ids{0x12, 0x21}));
  EXPECT_TRUE(m.children_of(0x11).empty());
  EXPECT_TRUE(m.children_of(0x22).empty());
  EXPECT_FALSE(m.has_children(0x11));
  EXPECT_EQ(m.children_of(0x12).to_vector(), (Ids{7}));
  EXPECT_TRUE(m.children_of_many(Bitmap{0x11, 0x22}).empty());
}

// Regression: in a nibble-sliced relation removing (0x21, 7) also clears bits
// that (0x12, 7) and (0x12, 8) still need.
TEST(M2MU32, RemovingOnePairKeepsTheOthersAnswers) {
  M2MU32 m;
  m.add(0x12, 7);
  m.add(0x21, 7);
  m.add(0x12, 8);
  m.remove(0x21, 7);
  EXPECT_EQ(m.parents_of(7).to_vector(), (Ids{0x12}));
  EXPECT_EQ(m.children_of(0x12).to_vector(), (Ids{7, 8}));
  EXPECT_TRUE(m.has_parents(7));
  EXPECT_FALSE(m.has_children(0x21));
  m.remove(0x12, 7);
  EXPECT_FALSE(m.has_parents(7));
  EXPECT_EQ(m.children_of(0x12).to_vector(), (Ids{8}));
  EXPECT_EQ(m.pair_count(), 1u);
}

TEST(M2MU32, AddThenRemoveLeavesNothing) {
  M2MU32 m;
  EXPECT_TRUE(m.empty());
  m.add(5, 9);
  m.remove(5, 9);
  EXPECT_TRUE(m.children_of(5).empty());
  EXPECT_TRUE(m.parents_of(9).empty());
  EXPECT_FALSE(m.has_children(5));
  EXPECT_FALSE(m.has_parents(9));
  EXPECT_TRUE(m.empty());
  m.remove(5, 9);  // absent: no-op
  m.remove(1, 2);
  EXPECT_EQ(m.pair_count(), 0u);
}

TEST(M2MU32, ExtremeIds) {
  M2MU32 m;
  m.add(0, 0xffffffffu);
  m.add(0xffffffffu, 0);
  EXPECT_EQ(m.children_of(0).to_vector(), (Ids{0xffffffffu}));
  EXPECT_EQ(m.parents_of(0).to_vector(), (Ids{0xffffffffu}));
  EXPECT_TRUE(m.has_parents(0));
  EXPECT_TRUE(m.has_children(0));
  EXPECT_EQ(m.pair_count(), 2u);
}

TEST(M2MU32, PairsAreASet) {
  M2MU32 m;
  for (uint32_t c : {1, 2, 3}) m.add(10, c);
  m.add(10, 2);  // again: still one pair
  EXPECT_EQ(m.pair_count(), 3u);
  m.remove(10, 2);  // once removes it
  EXPECT_FALSE(m.contains(10, 2));
  EXPECT_EQ(m.children_of(10).to_vector(), (Ids{1, 3}));
  EXPECT_EQ(m.parents_of(2).to_vector(), Ids{});
}

// add_parents records the same pairs as one add per parent, including parents
// that already hold this child or other children.
TEST(M2MU32, AddParentsMatchesOneAddPerParent) {
  M2MU32 batch, single;
  for (M2MU32* m : {&batch, &single}) {
    m->add(5, 7);
    m->add(6, 8);
  }
  Ids parents{1, 5, 6, 9, 5};
  batch.add_parents(parents, 7);
  for (uint32_t p : parents) single.add(p, 7);
  EXPECT_EQ(batch.pair_count(), single.pair_count());
  EXPECT_EQ(batch.parents_of(7).to_vector(), (Ids{1, 5, 6, 9}));
  for (uint32_t p : {1, 5, 6, 9}) EXPECT_EQ(batch.children_of(p).to_vector(), single.children_of(p).to_vector());
  batch.add_parents({}, 3);
  EXPECT_FALSE(batch.has_parents(3));
}

TEST(M2MU32, WideFanOutAndBack) {
  M2MU32 m;
  for (uint32_t c = 100; c < 1100; ++c) m.add(1, c);
  EXPECT_EQ(m.children_of(1).cardinality(), 1000u);
  EXPECT_EQ(m.parents_of_many(Bitmap{100, 500, 5000}).to_vector(), (Ids{1}));
  for (uint32_t c = 100; c < 1100; ++c) m.remove(1, c);
  EXPECT_FALSE(m.has_children(1));
  EXPECT_TRUE(m.empty());
}

TEST(M2MU32, MergeFromIsAUnionOfPairs) {
  M2MU32 a, b;
  a.add(1, 2);
  a.add(1, 3);
  b.add(1, 3);
  b.add(4, 2);
  a.merge_from(b);
  EXPECT_EQ(a.pair_count(), 3u);
  EXPECT_EQ(a.parents_of(2).to_vector(), (Ids{1, 4}));
  EXPECT_EQ(b.pair_count(), 2u);  // other is only read
  a.merge_from(a);
  EXPECT_EQ(a.pair_count(), 3u);
}

// Random adds and removes against a std::set of pairs. Ids come from a small
// range so that sets cross the array/bitmap boundary both ways, plus a few
// large ids; every query is compared with the model after every round of
// operations.
TEST(M2MU32, RandomOperationsMatchPairSetModel) {
  std::mt19937 rng(5);
  auto pick = [&]() -> uint32_t { return rng() % 16 == 0 ? 0xfffffff0u + rng() % 16 : rng() % 12; };
  for (int round = 0; round < 40; ++round) {
    M2MU32 m;
    std::set<std::pair<uint32_t, uint32_t>> model;
    for (int step = 0; step < 400; ++step) {
      const uint32_t p = pick(), c = pick();
      if (rng() % 3 != 0) {
        m.add(p, c);
        model.emplace(p, c);
      } else {
        m.remove(p, c);
        model.erase({p, c});
      }
      ASSERT_EQ(m.pair_count(), model.size());
      ASSERT_EQ(m.contains(p, c), model.count({p, c}) == 1);
      if (step % 20 != 19) continue;

      std::set<uint32_t> ids;
      for (uint32_t x = 0; x < 12; ++x) ids.insert(x);
      for (uint32_t x = 0xfffffff0u; x != 0; ++x) ids.insert(x);
      for (uint32_t x : ids) {
        Ids kids, parents;
        for (auto [mp, mc] : model) {
          if (mp == x) kids.push_back(mc);
          if (mc == x) parents.push_back(mp);
        }
        std::sort(parents.begin(), parents.end());
        ASSERT_EQ(m.children_of(x).to_vector(), kids);
        ASSERT_EQ(m.parents_of(x).to_vector(), parents);
        ASSERT_EQ(m.has_children(x), !kids.empty());
        ASSERT_EQ(m.has_parents(x), !parents.empty());
      }
      // A random key set, small (probed key by key) or large (probed entry
      // by entry).
      Bitmap keys;
      std::set<uint32_t> key_set;
      const int n = rng() % 2 ? 2 : 200;
      for (int i = 0; i < n; ++i) {
        const uint32_t k = i < 100 ? pick() : 1000 + i;
        keys.add(k);
        key_set.insert(k);
      }
      std::set<uint32_t> want_children, want_parents;
      for (auto [mp, mc] : model) {
        if (key_set.count(mp)) want_children.insert(mc);
        if (key_set.count(mc)) want_parents.insert(mp);
      }
      ASSERT_EQ(m.children_of_many(keys).to_vector(), Ids(want_children.begin(), want_children.end()));
      ASSERT_EQ(m.parents_of_many(keys).to_vector(), Ids(want_parents.begin(), want_parents.end()));
    }
  }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(M2MU32, RetainParentsForgetsEveryPairOfADroppedParent) {
  M2MU32 m;
  m.add(1, 10);
  m.add(2, 10);
  m.add(2, 11);
  m.add(3, 12);
  m.retain_parents(Bitmap{1, 3});
  EXPECT_EQ(m.pair_count(), 2u);
  EXPECT_EQ(m.parents_of(10).to_vector(), (std::vector<uint32_t>{1}));
  EXPECT_FALSE(m.has_parents(11));
  EXPECT_FALSE(m.has_children(2));
  EXPECT_TRUE(m.contains(3, 12));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// parents_of_many reads a child with one parent from its slot and any other
// from the map: children going from one parent to two and back, dropped by
// their parent, and scattered far from the others (no extent made for them)
// all answer as the pairs say.
TEST(M2MU32, ParentsOfManyFollowsEachChildsParentCount) {
  M2MU32 m;
  Bitmap all;
  std::map<uint32_t, std::set<uint32_t>> model;  // child -> parents
  auto add = [&](uint32_t p, uint32_t c) { m.add(p, c); model[c].insert(p); all.add(c); };
  auto remove = [&](uint32_t p, uint32_t c) { m.remove(p, c); model[c].erase(p); };
  for (uint32_t c = 0; c < 5000; ++c) add(100000 + c, c);                 // one parent each, dense
  for (uint32_t c = 0; c < 5000; c += 7) add(200000 + c, c);              // a second parent
  for (uint32_t c = 0; c < 5000; c += 21) remove(200000 + c, c);          // back to one
  for (uint32_t c = 0; c < 5000; c += 11) remove(100000 + c, c);          // one left, or none
  for (uint32_t k = 0; k < 50; ++k) add(300000 + k, 0x80000000u + k * 5000000u);  // scattered
  const std::vector<uint32_t> bounds = {0, 1, 13, 999, 4999};
  Bitmap drop;
  for (uint32_t c = 1000; c < 1100; ++c) drop.add(100000 + c);
  auto check = [&](const Bitmap& children) {
    std::set<uint32_t> want;
    children.for_each([&](uint32_t c) {
      if (auto it = model.find(c); it != model.end()) want.insert(it->second.begin(), it->second.end());
    });
    ASSERT_EQ(m.parents_of_many(children).to_vector(), std::vector<uint32_t>(want.begin(), want.end()));
  };
  check(all);
  check(Bitmap(std::span<const uint32_t>(bounds)));
  Bitmap upper;
  for (uint32_t k = 0; k < 50; k += 3) upper.add(0x80000000u + k * 5000000u);
  upper.add(7);
  check(upper);
  // Dropping parents: their children's pages follow.
  Bitmap kept;
  for (const auto& [c, ps] : model)
    for (uint32_t p : ps)
      if (!drop.contains(p)) kept.add(p);
  m.retain_parents(kept);
  for (auto& [c, ps] : model)
    for (auto it = ps.begin(); it != ps.end();) it = drop.contains(*it) ? ps.erase(it) : std::next(it);
  check(all);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

using Pair = std::pair<uint32_t, uint32_t>;  // (parent, child)

// Every answer of the relation against the pairs, with id sets that take
// each way through parents_of_many / children_of_many: every id of a side,
// a sample, and a key set many times the side (probed entry by entry).
void expect_relation(const M2MU32& m, const std::set<Pair>& pairs, std::mt19937& rng) {
  ASSERT_EQ(m.pair_count(), pairs.size());
  ASSERT_EQ(m.empty(), pairs.empty());
  std::map<uint32_t, std::set<uint32_t>> down, up;
  for (auto [p, c] : pairs) {
    down[p].insert(c);
    up[c].insert(p);
  }
  auto ids = [](const std::set<uint32_t>& s) { return Ids(s.begin(), s.end()); };
  for (const auto& [p, kids] : down) {
    ASSERT_TRUE(m.has_children(p));
    ASSERT_EQ(m.children_of(p).to_vector(), ids(kids)) << p;
  }
  for (const auto& [c, holders] : up) {
    ASSERT_TRUE(m.has_parents(c));
    ASSERT_EQ(m.parents_of(c).to_vector(), ids(holders)) << c;
  }
  // Climbs and descents from: all of one side, a tenth of it plus absent
  // ids, and the side plus every id below 2^21 (past 8 keys per entry).
  for (int side = 0; side < 2; ++side) {
    const auto& from = side == 0 ? up : down;
    std::vector<Bitmap> key_sets(3);
    for (const auto& [id, partners] : from) {
      key_sets[0].add(id);
      if (rng() % 10 == 0) key_sets[1].add(id);
      key_sets[2].add(id);
    }
    for (int k = 0; k < 50; ++k) key_sets[1].add(static_cast<uint32_t>(rng()));
    if (from.size() * 8 < (1u << 21)) roaring_bitmap_add_range(key_sets[2].mut(), 0, 1u << 21);
    for (const Bitmap& keys : key_sets) {
      std::set<uint32_t> want;
      for (const auto& [id, partners] : from)
        if (keys.contains(id)) want.insert(partners.begin(), partners.end());
      const Bitmap got = side == 0 ? m.parents_of_many(keys) : m.children_of_many(keys);
      ASSERT_EQ(got.to_vector(), ids(want));
    }
  }
}

// Relations of every shape the engine makes, through their life: loaded in
// child order, most pairs removed (extents given back), some added back,
// parents dropped by retain_parents, merged into a fresh relation, then
// emptied, which leaves no heap block. Checked against the pairs after each
// step.
TEST(M2MU32, ShapesOfRelationsMatchPairSetModel) {
  constexpr uint32_t n = 10000;
  struct Shape {
    std::string name;
    std::function<Pair(uint32_t k, std::mt19937&)> pair;  // the k-th pair
  };
  const std::vector<Shape> shapes = {
      // Nested objects made first, then their holders: two dense blocks.
      {"one to one, blocks", [](uint32_t k, std::mt19937&) { return Pair{n + 10 + k, 10 + k}; }},
      // Each nested object just before its holder.
      {"one to one, interleaved", [](uint32_t k, std::mt19937&) { return Pair{2 * k + 1, 2 * k}; }},
      {"one to one, scattered",
       [](uint32_t, std::mt19937& rng) { return Pair{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}; }},
      // A few children held by many (a maintainer of many packages).
      {"shared children", [](uint32_t k, std::mt19937& rng) { return Pair{1000 + k, 100000 + rng() % 50}; }},
      // Holders of several children each (list elements).
      {"several children", [](uint32_t k, std::mt19937& rng) { return Pair{k / 3, 50000 + rng() % (n / 2)}; }},
      // Ids with no partner + 1 form among dense ones.
      {"top ids",
       [](uint32_t k, std::mt19937&) { return Pair{UINT32_MAX - (k % 2), UINT32_MAX - 2 - k}; }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937 rng(23);
    M2MU32 m;
    std::set<Pair> pairs;
    for (uint32_t k = 0; k < n; ++k) {
      const Pair pc = shape.pair(k, rng);
      m.add(pc.first, pc.second);
      pairs.insert(pc);
    }
    expect_relation(m, pairs, rng);

    std::vector<Pair> held(pairs.begin(), pairs.end());
    std::shuffle(held.begin(), held.end(), rng);
    for (size_t k = 0; k < held.size() * 9 / 10; ++k) {
      m.remove(held[k].first, held[k].second);
      pairs.erase(held[k]);
    }
    expect_relation(m, pairs, rng);

    for (size_t k = 0; k < held.size() / 3; ++k) {
      m.add(held[k].first, held[k].second);
      pairs.insert(held[k]);
    }
    expect_relation(m, pairs, rng);

    Bitmap keep;
    for (auto [p, c] : pairs)
      if (rng() % 2) keep.add(p);
    m.retain_parents(keep);
    std::erase_if(pairs, [&](const Pair& pc) { return !keep.contains(pc.first); });
    expect_relation(m, pairs, rng);

    M2MU32 copy;
    copy.merge_from(m);
    expect_relation(copy, pairs, rng);

    for (auto [p, c] : pairs) {
      m.remove(p, c);
      copy.remove(p, c);
    }
    pairs.clear();
    expect_relation(m, pairs, rng);
    EXPECT_EQ(m.memory_bytes(), 0u);
    EXPECT_EQ(copy.memory_bytes(), 0u);
  }
}

// A relation of one pair (each level of a chain o.next.next... is an engine
// holding one) owns no heap block; one child per holder on dense ids costs
// about 8 bytes a pair.
TEST(M2MU32, OnePairOwnsNoHeapAndDensePairsTheirSlots) {
  M2MU32 one;
  one.add(4000000, 4000001);
  EXPECT_EQ(one.memory_bytes(), 0u);
  EXPECT_EQ(one.parents_of_many(Bitmap{4000001}).to_vector(), (Ids{4000000}));

  M2MU32 dense;
  for (uint32_t k = 0; k < 100000; ++k) dense.add(200000 + k, 100000 + k);
  EXPECT_LE(dense.memory_bytes(), 100000u * 8 * 9 / 8 + 16384);
}

}  // namespace
}  // namespace quillon
