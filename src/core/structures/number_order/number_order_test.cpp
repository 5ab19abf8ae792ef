#include "core/structures/number_order/number_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace quillon {
namespace {

using Pairs = std::set<std::pair<OrderedKey, uint32_t>>;

std::vector<uint32_t> ids_in(const Pairs& model, OrderedKey lo, OrderedKey hi) {
  std::set<uint32_t> ids;
  for (const auto& [k, id] : model)
    if (lo <= k && k <= hi) ids.insert(id);
  return {ids.begin(), ids.end()};
}

// A few whole and fractional numbers that repeat, with their edges: -0.0,
// subnormals, infinities, 2^53 and 2^53 + 1.
OrderedKey random_key(std::mt19937_64& rng) {
  static const double kFloats[] = {0.5, -0.5, 0.1, 2.75, -1e-310, 5e-324, 1e300, -2.5,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), -0.0, 3.0, 9007199254740992.0};
  static const int64_t kInts[] = {0, 1, -1, 3, 7, (int64_t{1} << 53) + 1, std::numeric_limits<int64_t>::min()};
  switch (rng() % 3) {
    case 0: return ordered_key(kFloats[rng() % std::size(kFloats)]);
    case 1: return ordered_key(kInts[rng() % std::size(kInts)]);
    default: return ordered_key(static_cast<double>(rng() % 2000) / 8.0 - 100.0);  // whole and fractional
  }
}

// Shadow model: every operation mirrored on a std::set of (key, id), and
// every read compared after each step (equality, ranges, the walk's limit).
TEST(NumberOrder, MatchesModelUnderRandomOperations) {
  std::mt19937_64 rng(7);
  NumberOrder order;
  Pairs model;
  Pairs staged;
  auto check = [&](OrderedKey lo, OrderedKey hi) {
    std::vector<uint32_t> want = ids_in(model, lo, hi);
    std::optional<Bitmap> all = order.collect(lo, hi, std::numeric_limits<size_t>::max());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->to_vector(), want);
    // A limit below the hits always gives up; the walk then stops early.
    if (!want.empty()) {
      ASSERT_FALSE(order.collect(lo, hi, want.size() - 1));
      // Stretched past the limit, a walk answers exactly or not at all, and
      // never past its stretch.
      std::optional<Bitmap> stretched = order.collect(lo, hi, want.size() / 2, want.size() * 2);
      if (stretched) {
        ASSERT_EQ(stretched->to_vector(), want);
      }
      ASSERT_FALSE(order.collect(lo, hi, want.size() / 2, want.size() - 1));
    }
    ASSERT_EQ(order.get_eq(lo).to_vector(), ids_in(model, lo, lo));
  };
  for (int step = 0; step < 4000; ++step) {
    OrderedKey key = random_key(rng);
    auto id = static_cast<uint32_t>(rng() % 300);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        order.insert(key, id);
        model.emplace(key, id);
        break;
      case 3:
      case 4: {
        // Remove a held pair, or sometimes an absent one.
        if (!model.empty() && rng() % 4) {
          auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
          key = it->first;
          id = it->second;
        }
        order.remove(key, id);
        model.erase({key, id});
        break;
      }
      case 5:
        // Bulk: fresh pairs staged, then flushed (unseen before the flush).
        for (int i = 0; i < 20; ++i) {
          OrderedKey k = random_key(rng);
          auto fresh = static_cast<uint32_t>(300 + rng() % 300);
          order.stage(k, fresh);
          staged.emplace(k, fresh);
        }
        order.flush();
        model.merge(staged);
        staged.clear();
        break;
      case 6:
        if (rng() % 20 == 0) {
          Bitmap keep;
          for (uint32_t i = 0; i < 600; ++i)
            if (rng() % 3) keep.add(i);
          order.retain(keep);
          for (auto it = model.begin(); it != model.end();) it = keep.contains(it->second) ? std::next(it) : model.erase(it);
        }
        break;
      default:
        break;
    }
    ASSERT_EQ(order.size(), model.size());
    OrderedKey a = random_key(rng), b = random_key(rng);
    check(std::min(a, b), std::max(a, b));
  }
  check(0, (OrderedKey{1} << 76) - 1);
  std::optional<Bitmap> reversed = order.collect(ordered_key(1.0), ordered_key(0.5), 0);
  ASSERT_TRUE(reversed && reversed->empty());
}

TEST(NumberOrder, WholeNumbersByExactValue) {
  struct Case {
    double d;
    bool whole;
  };
  const Case cases[] = {{0.0, true},  {-0.0, true},  {3.0, true},   {-3.0, true},   {1e300, true}, {0.5, false},
                        {-2.5, false}, {5e-324, false}, {std::numeric_limits<double>::infinity(), false},
                        {4503599627370495.5, false}, {9007199254740992.0, true}};
  for (const Case& c : cases) EXPECT_EQ(NumberOrder::is_whole(ordered_key(c.d)), c.whole) << c.d;
  NumberOrder order;
  order.insert(ordered_key(int64_t{0}), 1);
  order.insert(ordered_key(-0.0), 2);
  order.insert(ordered_key((int64_t{1} << 53) + 1), 3);
  order.insert(ordered_key(9007199254740992.0), 4);
  EXPECT_EQ(order.get_eq(ordered_key(0.0)).to_vector(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(order.get_eq(ordered_key(int64_t{1} << 53)).to_vector(), (std::vector<uint32_t>{4}));
  EXPECT_EQ(order.collect(ordered_key(9007199254740992.0) + 1, ordered_key(1e300), 100)->to_vector(),
            (std::vector<uint32_t>{3}));
}

}  // namespace
// The stretch goes by the walk's pace: evenly spread numbers projected within
// it are walked to the end, a range projected past it gives up at the limit.
TEST(NumberOrder, StretchFollowsTheProjectedHits) {
  NumberOrder order;
  for (uint32_t id = 0; id < 1000; ++id) order.insert(ordered_key(id + 0.5), id);
  std::optional<Bitmap> walked = order.collect(ordered_key(100.0), ordered_key(499.9), 100, 1000);
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->cardinality(), 400u);
  EXPECT_FALSE(order.collect(ordered_key(16.0), ordered_key(31.9), 100, 1000) == std::nullopt);
  EXPECT_FALSE(order.collect(ordered_key(0.0), ordered_key(999.9), 100, 500));
}

// The walk gives every key once, in order (whole and fractional stores
// merged), each key's ids ascending in both directions, small sets and
// bitmaps alike; it stops when told to.
TEST(NumberOrder, WalkGivesEachKeyInOrderWithAscendingIds) {
  std::mt19937_64 rng(11);
  NumberOrder order;
  std::map<OrderedKey, std::set<uint32_t>> model;
  for (uint32_t id = 0; id < 3000; ++id) {
    const OrderedKey key = id < 2000 ? random_key(rng) : ordered_key(int64_t{42});  // one key as a bitmap
    order.insert(key, id);
    model[key].insert(id);
  }
  for (bool descending : {false, true}) {
    std::vector<std::pair<OrderedKey, std::vector<uint32_t>>> got;
    EXPECT_TRUE(order.walk(descending, [&](OrderedKey key, const IdGroup& g) {
      std::vector<uint32_t> ids = g.bitmap ? g.bitmap->to_vector() : std::vector<uint32_t>(g.ids.begin(), g.ids.end());
      got.emplace_back(key, std::move(ids));
      return true;
    }));
    std::vector<std::pair<OrderedKey, std::vector<uint32_t>>> want;
    for (const auto& [key, ids] : model) want.emplace_back(key, std::vector<uint32_t>(ids.begin(), ids.end()));
    if (descending) std::reverse(want.begin(), want.end());
    ASSERT_EQ(got, want);
  }
  size_t calls = 0;
  EXPECT_FALSE(order.walk(true, [&](OrderedKey, const IdGroup&) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3u);
}

}  // namespace quillon

namespace quillon {
namespace {

// A map of distinct whole numbers gives its slots back as they go.
TEST(NumberOrder, RemovingMostDistinctNumbersShrinksTheMap) {
  NumberOrder order, fresh;
  constexpr uint32_t kCount = 100000;
  for (uint32_t id = 0; id < kCount; ++id) order.insert(ordered_key(int64_t{id}), id);
  const size_t full = order.memory_bytes();
  for (uint32_t id = 100; id < kCount; ++id) order.remove(ordered_key(int64_t{id}), id);
  for (uint32_t id = 0; id < 100; ++id) fresh.insert(ordered_key(int64_t{id}), id);
  EXPECT_LT(order.memory_bytes(), full / 100);
  EXPECT_LT(order.memory_bytes(), fresh.memory_bytes() * 4);
  EXPECT_EQ(order.get_eq(ordered_key(int64_t{42})), Bitmap{42});
  EXPECT_EQ(order.size(), 100u);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Ranges over numbers each held by many ids (the same records loaded several
// times: a number's ids far apart), from one id a number to sets united whole
// (past kUnitedFrom): the walk answers as the pairs say, and a set united
// whole costs a walk per chunk of its ids, not per id.
TEST(NumberOrder, RangeOverRepeatedNumbersMatchesPairs) {
  struct Case {
    uint32_t numbers, copies;
  };
  for (const Case c : {Case{300, 1}, Case{300, 3}, Case{300, 16}, Case{4, 5000}}) {
    NumberOrder order;
    Pairs model;
    for (uint32_t copy = 0; copy < c.copies; ++copy)
      for (uint32_t v = 0; v < c.numbers; ++v) {
        const OrderedKey key = ordered_key(static_cast<int64_t>(v) * 10);
        order.insert(key, copy * c.numbers + v);
        model.emplace(key, copy * c.numbers + v);
      }
    // A few ids, as a conjunction's running result: a set larger than it
    // comes cut to it (the caller cuts the rest); the count without the set.
    Bitmap within;
    for (uint32_t id = 3; id < c.numbers * c.copies; id += 97) within.add(id);
    for (auto [lo, hi] : {std::pair<int64_t, int64_t>{0, 0}, {5, 25}, {10, 2990}, {-5, 100000}}) {
      const OrderedKey klo = ordered_key(lo), khi = ordered_key(hi);
      std::optional<Bitmap> got = order.collect(klo, khi, SIZE_MAX);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->to_vector(), ids_in(model, klo, khi)) << c.numbers << " x " << c.copies;
      ASSERT_EQ((order.get_eq(klo, &within) & within).to_vector(), (Bitmap(ids_in(model, klo, klo)) & within).to_vector());
      ASSERT_EQ(order.count_eq(klo), ids_in(model, klo, klo).size());
    }
  }
  // Two numbers of 5,000 ids each: a limit of a fraction of the hits suffices.
  NumberOrder order;
  for (uint32_t id = 0; id < 10000; ++id) order.insert(ordered_key(static_cast<int64_t>(id % 2)), id);
  const size_t units = 2 * (NumberOrder::kProbeCost + 5000 / NumberOrder::kUnitedIdsPerUnit);
  std::optional<Bitmap> both = order.collect(ordered_key(int64_t{0}), ordered_key(int64_t{1}), units);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->cardinality(), 10000u);
  EXPECT_FALSE(order.collect(ordered_key(int64_t{0}), ordered_key(int64_t{1}), units - 1));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Shadow model at a scale that crosses every change of form: many distinct
// numbers split and merge blocks; a few numbers gain and lose thousands of
// ids (pairs, array, bitmap past kArrayMax and back); staged batches go in
// one by one (few) or merged in one pass (many); reductions rebuild. Each
// case fills, drains, then mixes, comparing sizes, equality, ranges and the
// walk with a map of sets.
TEST(NumberOrder, MatchesModelAcrossFormsAndBlocks) {
  struct Case {
    uint32_t numbers, ids;  // keys 0..numbers-1 (halves: whole and fractional), ids 0..ids-1
  };
  for (const Case c : {Case{6000, 6000}, Case{300, 5000}, Case{3, 9000}}) {
    std::mt19937_64 rng(c.numbers);
    NumberOrder order;
    std::map<OrderedKey, std::set<uint32_t>> model;
    size_t pairs = 0;
    auto key_at = [&](uint64_t k) { return ordered_key(static_cast<double>(k) / 2.0); };
    auto put = [&](OrderedKey key, uint32_t id) { pairs += model[key].insert(id).second; };
    auto check = [&] {
      ASSERT_EQ(order.size(), pairs);
      for (int probe = 0; probe < 8; ++probe) {
        OrderedKey lo = key_at(rng() % c.numbers), hi = key_at(rng() % c.numbers);
        if (lo > hi) std::swap(lo, hi);
        std::set<uint32_t> want;
        for (auto it = model.lower_bound(lo); it != model.end() && it->first <= hi; ++it)
          want.insert(it->second.begin(), it->second.end());
        std::optional<Bitmap> got = order.collect(lo, hi, SIZE_MAX);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->to_vector(), std::vector<uint32_t>(want.begin(), want.end()));
        auto it = model.find(lo);
        const std::vector<uint32_t> eq = it == model.end() ? std::vector<uint32_t>()
                                                           : std::vector<uint32_t>(it->second.begin(), it->second.end());
        ASSERT_EQ(order.get_eq(lo).to_vector(), eq);
      }
      std::vector<std::pair<OrderedKey, std::vector<uint32_t>>> walked, want;
      order.walk(false, [&](OrderedKey key, const IdGroup& g) {
        walked.emplace_back(key, g.bitmap ? g.bitmap->to_vector() : std::vector<uint32_t>(g.ids.begin(), g.ids.end()));
        return true;
      });
      for (const auto& [key, ids] : model)
        if (!ids.empty()) want.emplace_back(key, std::vector<uint32_t>(ids.begin(), ids.end()));
      ASSERT_EQ(walked, want);
    };
    // Fill (3 inserts to 1 removal, staged batches), drain (removals of held
    // pairs), then even.
    enum Phase { kFill, kDrain, kMixed };
    for (const Phase phase : {kFill, kDrain, kMixed}) {
      for (int step = 0; step < 10000; ++step) {
        const OrderedKey key = key_at(rng() % c.numbers);
        auto id = static_cast<uint32_t>(rng() % c.ids);
        const unsigned inserts_in_4 = phase == kFill ? 3 : phase == kDrain ? 0 : 2;
        if (phase != kDrain && step % 2000 == 1999) {
          // A staged batch: a few hundred pairs (inserted one by one), or
          // enough to be merged in one pass.
          const size_t batch = rng() % 2 ? 200 : std::min<size_t>(pairs / 2 + 2000, 20000);
          for (size_t i = 0; i < batch; ++i) {
            const OrderedKey k = key_at(rng() % c.numbers);
            const auto fresh = static_cast<uint32_t>(rng() % c.ids);
            order.stage(k, fresh);
            put(k, fresh);
          }
          order.flush();
        } else if (step % 4999 == 4998) {
          Bitmap keep;
          for (uint32_t i = 0; i < c.ids; ++i)
            if (rng() % 8) keep.add(i);
          order.retain(keep);
          for (auto& [k, ids] : model)
            for (auto it = ids.begin(); it != ids.end();) it = keep.contains(*it) ? std::next(it) : (--pairs, ids.erase(it));
        } else if (rng() % 4 < inserts_in_4) {
          order.insert(key, id);
          put(key, id);
        } else {
          auto it = model.find(key);
          if (phase == kDrain && it != model.end() && !it->second.empty()) {
            auto held = it->second.lower_bound(id);
            id = held == it->second.end() ? *it->second.begin() : *held;
          }
          order.remove(key, id);
          if (it != model.end()) pairs -= it->second.erase(id);
        }
        if (step % 2500 == 0) check();
      }
      check();
    }
    for (auto& [key, ids] : model)
      for (uint32_t id : ids) order.remove(key, id);
    EXPECT_EQ(order.size(), 0u);
    EXPECT_LT(order.memory_bytes(), 256u) << c.numbers;
  }
}

// What a number costs: a distinct one its 16-byte entry (blocks loaded full),
// a repeated one about 4 bytes an id, whether loaded in bulk or one by one.
TEST(NumberOrder, MemoryFollowsDistinctNumbersAndIds) {
  struct Case {
    uint32_t numbers, copies;
    bool staged;
    double bytes_per_pair;  // at most
  };
  for (const Case c : {Case{100000, 1, true, 16.5}, Case{100000, 1, false, 20.5}, Case{6250, 16, true, 6.5},
                       Case{6250, 16, false, 7.5}, Case{20, 5000, true, 2.5}}) {
    NumberOrder order;
    std::mt19937 rng(3);
    std::vector<uint32_t> keys(c.numbers);
    for (uint32_t v = 0; v < c.numbers; ++v) keys[v] = v;
    std::shuffle(keys.begin(), keys.end(), rng);  // ids do not follow the numbers' order
    uint32_t id = 0;
    for (uint32_t copy = 0; copy < c.copies; ++copy)
      for (uint32_t v : keys) {
        const OrderedKey key = ordered_key(int64_t{v} * 1000 + 1000000);
        if (c.staged) {
          order.stage(key, id++);
        } else {
          order.insert(key, id++);
        }
      }
    order.flush();
    ASSERT_EQ(order.size(), size_t{c.numbers} * c.copies);
    EXPECT_LE(static_cast<double>(order.memory_bytes()) / static_cast<double>(order.size()), c.bytes_per_pair)
        << c.numbers << " x " << c.copies << (c.staged ? " staged" : " inserted");
  }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The walked ids become a bitmap through a bitset over their span, or by
// sorting when they are too sparse for one; either way an id holding two
// numbers of the range is counted once.
TEST(NumberOrder, RangeOverIdsNearAndFarApartMatchesPairs) {
  for (const uint32_t stride : {1u, 97u, 8000009u}) {
    NumberOrder order;
    Pairs model;
    for (uint32_t v = 0; v < 500; ++v) {
      const uint32_t id = static_cast<uint32_t>(uint64_t{v} * stride % 4294967291u);
      for (const double x : {v * 1.0, v + 0.25}) {
        order.insert(ordered_key(x), id);
        model.emplace(ordered_key(x), id);
      }
    }
    for (const auto& [lo, hi] : {std::pair{0.0, 499.5}, std::pair{100.25, 300.0}, std::pair{7.0, 7.25}}) {
      std::optional<Bitmap> got = order.collect(ordered_key(lo), ordered_key(hi), SIZE_MAX);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->to_vector(), ids_in(model, ordered_key(lo), ordered_key(hi))) << stride;
    }
  }
}

}  // namespace
}  // namespace quillon
