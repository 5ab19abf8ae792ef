#include "core/structures/ordered_bitmap/ordered_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quillon {
namespace {

// long double carries 64 mantissa bits, so every int64 and every double
// converts to it exactly and the comparison below is exact, as Python's is.
static_assert(LDBL_MANT_DIG >= 64);

using Num = std::variant<int64_t, double>;
using Ids = std::vector<uint32_t>;

long double exact(const Num& v) {
  return std::visit([](auto x) { return static_cast<long double>(x); }, v);
}
// Gives -1, 0 or 1, with int 3 equal to 3.0 and -0.0 equal to 0. A NaN makes both comparisons
// false and would look equal to everything, so no NaN may reach this function.
int ref_cmp(const Num& a, const Num& b) {
  long double x = exact(a), y = exact(b);
  return (x > y) - (x < y);
}
// The visitor picks the ordered_key overload by the alternative held, so an int64 is never rounded
// through double on its way to a key.
OrderedKey key_of(const Num& v) {
  return std::visit([](auto x) { return ordered_key(x); }, v);
}
// Returns the same -1, 0, 1 as ref_cmp, so that the two can be compared with a plain equality.
int key_cmp(const Num& a, const Num& b) {
  OrderedKey x = key_of(a), y = key_of(b);
  return (x > y) - (x < y);
}
// The %a format prints a double in hexadecimal without rounding, so neighbours one step apart stay
// distinguishable in a failure message.
std::string show(const Num& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return "int " + std::to_string(*i);
  char buf[64];
  std::snprintf(buf, sizeof buf, "float %a", std::get<double>(v));
  return buf;
}

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
// From 2^53 on, adjacent doubles are 2 apart: 2^53 + 1 exists as an int64 but not as a double.
constexpr double kTwo53 = 9007199254740992.0;
// One more than kI64Max, hence representable only as a double; its negative equals kI64Min
// exactly.
constexpr double kTwo63 = 9223372036854775808.0;
const double kMinSub = std::numeric_limits<double>::denorm_min();
// The largest subnormal, one step below DBL_MIN: the place where the exponent field of the key
// goes from 0 to 1.
const double kMaxSub = std::nextafter(DBL_MIN, 0.0);

// Equal values in both types, such as 3 and 3.0, sit beside closest neighbours, so that ties and
// single-step differences are both covered. random_num draws from this list too, so a NaN added
// here would break the reference comparison there.
std::vector<Num> boundary_values() {
  return {Num{0.0},
          Num{-0.0},
          Num{int64_t{0}},
          Num{int64_t{1}},
          Num{int64_t{-1}},
          Num{1.0},
          Num{-1.0},
          Num{int64_t{2}},
          Num{int64_t{3}},
          Num{3.0},
          Num{0.1},
          Num{-0.1},
          Num{0.5},
          Num{kTwo53},
          Num{-kTwo53},
          Num{int64_t{1} << 53},
          Num{(int64_t{1} << 53) + 1},
          Num{-(int64_t{1} << 53) - 1},
          Num{std::nextafter(kTwo53, kInf)},
          Num{kI64Max},
          Num{kI64Max - 1},
          Num{kI64Min},
          Num{kI64Min + 1},
          Num{kTwo63},
          Num{-kTwo63},
          Num{std::nextafter(kTwo63, 0.0)},
          Num{std::nextafter(kTwo63, kInf)},
          Num{std::nextafter(-kTwo63, 0.0)},
          Num{std::nextafter(-kTwo63, -kInf)},
          Num{kInf},
          Num{-kInf},
          Num{kMinSub},
          Num{-kMinSub},
          Num{2 * kMinSub},
          Num{kMaxSub},
          Num{-kMaxSub},
          Num{DBL_MIN},
          Num{-DBL_MIN},
          Num{DBL_MAX},
          Num{-DBL_MAX},
          Num{1e300},
          Num{-1e-300}};
}

TEST(OrderedKey, BoundaryValuesOrderExactlyAsNumbers) {
  auto values = boundary_values();
  for (const Num& a : values) {
    // Inverting a negative number must stay within the 76 key bits; a stray bit above them would
    // put it over every positive key.
    EXPECT_EQ(key_of(a) >> kOrderedKeyBits, 0u) << show(a);
    // The full cross product compares each pair in both orders and each value with itself, so
    // equality and antisymmetry are covered as well.
    for (const Num& b : values) {
      EXPECT_EQ(key_cmp(a, b), ref_cmp(a, b)) << show(a) << " vs " << show(b);
    }
  }
}

TEST(OrderedKey, FixedPoints) {
  const OrderedKey zero = OrderedKey(1) << 75;
  EXPECT_EQ(ordered_key(int64_t{0}), zero);
  EXPECT_EQ(ordered_key(0.0), zero);
  EXPECT_EQ(ordered_key(-0.0), zero);
  // 3 and 3.0: E = 1024, M with its two top bits set.
  const OrderedKey three = zero | (OrderedKey(1024) << 64) | (uint64_t{3} << 62);
  // For the integer, 62 leading zeros give E = 1086 - 62 = 1024 and M = 3 << 62. For 3.0 = 1.5 *
  // 2, E is 1023 + 1, and the fraction 2^51 shifted by 11 gives bit 62 beside the explicit one at
  // bit 63.
  EXPECT_EQ(ordered_key(int64_t{3}), three);
  EXPECT_EQ(ordered_key(3.0), three);
  EXPECT_EQ(ordered_key(kInf), zero | (OrderedKey(2047) << 64) | (uint64_t{1} << 63));
  // The complement also sets the 52 bits above the key, so the expected value is masked back to 76
  // bits.
  EXPECT_EQ(ordered_key(-1.0), ~(zero | (OrderedKey(1023) << 64) | (uint64_t{1} << 63)) &
                                   ((OrderedKey(1) << 76) - 1));
  // Integers keep 64 bits of magnitude where floats keep 53.
  EXPECT_GT(ordered_key((int64_t{1} << 53) + 1), ordered_key(kTwo53));
  // Both sides have M = 2^63 and E = 1076: 1086 - 10 leading zeros for the integer, 1023 + 53 for
  // the float.
  EXPECT_EQ(ordered_key(int64_t{1} << 53), ordered_key(kTwo53));
  // The magnitude of INT64_MIN, 2^63, does not fit in an int64; taken in unsigned arithmetic it
  // has no leading zeros, so E = 1086, the same as 1023 + 63 for the float.
  EXPECT_EQ(ordered_key(kI64Min), ordered_key(-kTwo63));
}

TEST(OrderedKey, NanSortsOutsideTheInfinitiesBySign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN shares E = 2047 with infinity but has a nonzero fraction, so its M is larger; inverting
  // all bits for a set sign mirrors that below -inf. The order is stated here directly because
  // ref_cmp cannot order a NaN.
  EXPECT_GT(ordered_key(std::copysign(nan, 1.0)), ordered_key(kInf));
  EXPECT_LT(ordered_key(std::copysign(nan, -1.0)), ordered_key(-kInf));
}

TEST(OrderedKey, SubnormalsSitBetweenZeroAndTheSmallestNormalInOrder) {
  for (double sign : {1.0, -1.0}) {
    double prev = 0.0;
    // The values ascend, ending with the step to the smallest normal. kMinSub has E = 0 and M = 1
    // << 11 = 2048, kMaxSub has M = 2^63 - 2048, and DBL_MIN has E = 1 and M = 2^63.
    for (double x : {kMinSub, 2 * kMinSub, 3 * kMinSub, DBL_MIN / 3, DBL_MIN / 2, kMaxSub, DBL_MIN}) {
      EXPECT_EQ(key_cmp(Num{sign * x}, Num{sign * prev}), sign > 0 ? 1 : -1) << x;
      // prev holds the magnitude alone; the sign is applied at the comparison, where -1.0 turns
      // the first 0.0 into -0.0, whose key is that of zero.
      prev = x;
    }
  }
}

// Random numbers from several regimes: full-range bit patterns, small ranges
// (many ties between ints and floats), integer-valued floats, values next to
// powers of two and around 2^53 and 2^63, subnormals.
Num random_num(std::mt19937_64& rng) {
  auto i64 = [&] { return static_cast<int64_t>(rng()); };
  switch (rng() % 10) {
    case 0:
      return i64();
    case 1:
      return static_cast<int64_t>(rng() % 41) - 20;
    case 2: {
      int shift = static_cast<int>(rng() % 64);
      // The sum wraps in unsigned arithmetic: shift 0 can give 1 - 2 = -1, and shift 63 lands on
      // either side of the step from INT64_MAX to INT64_MIN.
      int64_t v = static_cast<int64_t>((uint64_t{1} << shift) + (rng() % 5) - 2);
      // Negate in unsigned arithmetic: -INT64_MIN is not representable.
      return rng() % 2 ? v : static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(v));
    }
    case 3: {
      // Random bits can form a NaN, which ref_cmp cannot order, so those are drawn again;
      // infinities are kept.
      double d;
      do {
        d = std::bit_cast<double>(rng());
      } while (std::isnan(d));
      return d;
    }
    case 4:
      // Halves, thirds and quarters of -20 to 20; the whole quotients tie with the small integers
      // of case 1.
      return static_cast<double>(static_cast<int64_t>(rng() % 41) - 20) / (1 + rng() % 4);
    case 5:
      return static_cast<double>(i64() >> (rng() % 64));
    case 6: {
      // A power of two from 2^-2 to 2^127, moved by up to three steps, each up or down, so values
      // fall on both sides of an exponent change.
      double base = std::ldexp(1.0, static_cast<int>(rng() % 130) - 2);
      for (int k = rng() % 4; k > 0; --k) base = std::nextafter(base, rng() % 2 ? kInf : 0.0);
      return rng() % 2 ? base : -base;
    }
    case 7:
      // A pattern below 2^52 has an exponent field of zero, so this is a subnormal or zero;
      // multiplying by 1 or -1 is exact and can also give -0.0.
      return std::bit_cast<double>(rng() % (uint64_t{1} << 52)) * (rng() % 2 ? 1 : -1);
    case 8:
      return boundary_values()[rng() % boundary_values().size()];
    default:
      // The random shift spreads the magnitudes evenly over bit lengths; unshifted values would
      // nearly all be close to 2^63.
      return i64() >> (rng() % 64);
  }
}

TEST(OrderedKey, RandomPairsOrderExactlyAsNumbers) {
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 300000; ++i) {
    Num a = random_num(rng), b = random_num(rng);
    // The fatal form stops at the first mismatch instead of printing up to 300000 of them.
    ASSERT_EQ(key_cmp(a, b), ref_cmp(a, b)) << show(a) << " vs " << show(b);
  }
}

// --- NumericalBitmap --------------------------------------------------------

TEST(NumericalBitmap, MixedIntegersAndFloatsCompareNumerically) {
  NumericalBitmap nb;
  // ids: 1 -> -2, 2 -> 0, 3 -> 0.5, 4 -> 3, 5 -> 3.0, 6 -> 2^53 + 1 (int)
  nb.insert(ordered_key(int64_t{-2}), 1);
  nb.insert(ordered_key(int64_t{0}), 2);
  nb.insert(ordered_key(0.5), 3);
  nb.insert(ordered_key(int64_t{3}), 4);
  nb.insert(ordered_key(3.0), 5);
  nb.insert(ordered_key((int64_t{1} << 53) + 1), 6);
  const Bitmap all{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    void (NumericalBitmap::*op)(OrderedKey, Bitmap&, const Bitmap&) const;
    Num bound;
    Ids want;
  } cases[] = {
      {"> 0", &NumericalBitmap::get_gt_into_base, int64_t{0}, {3, 4, 5, 6}},
      {"> -0.0", &NumericalBitmap::get_gt_into_base, -0.0, {3, 4, 5, 6}},
      {">= 3", &NumericalBitmap::get_gte_into_base, int64_t{3}, {4, 5, 6}},
      {">= 3.0", &NumericalBitmap::get_gte_into_base, 3.0, {4, 5, 6}},
      {"< 0", &NumericalBitmap::get_lt_into_base, int64_t{0}, {1}},
      {"< -0.0", &NumericalBitmap::get_lt_into_base, -0.0, {1}},
      {"<= -2", &NumericalBitmap::get_lte_into_base, int64_t{-2}, {1}},
      {"<= -0.0", &NumericalBitmap::get_lte_into_base, -0.0, {1, 2}},
      {">= 0.0", &NumericalBitmap::get_gte_into_base, 0.0, {2, 3, 4, 5, 6}},
      {"> 2^53 (float)", &NumericalBitmap::get_gt_into_base, kTwo53, {6}},
      {"> inf", &NumericalBitmap::get_gt_into_base, kInf, {}},
      {"< inf", &NumericalBitmap::get_lt_into_base, kInf, {1, 2, 3, 4, 5, 6}},
      {"> -inf", &NumericalBitmap::get_gt_into_base, -kInf, {1, 2, 3, 4, 5, 6}},
      {"< -inf", &NumericalBitmap::get_lt_into_base, -kInf, {}},
  };
  for (const Case& c : cases) {
    // The comparisons add to base without clearing it, so each case needs a fresh one.
    Bitmap base;
    (nb.*c.op)(key_of(c.bound), base, all);
    EXPECT_EQ(base.to_vector(), c.want) << c.what;
  }
  EXPECT_EQ(nb.get_eq(ordered_key(3.0)).to_vector(), (Ids{4, 5}));
  EXPECT_EQ(nb.get_eq(ordered_key(-0.0)).to_vector(), Ids{2});
  // 2^53 and 2^53 + 1 share S and E and differ only at bit 10 of M, since the integer is shifted
  // left by 10. Id 6 must be dropped at that one position.
  EXPECT_TRUE(nb.get_eq(ordered_key(kTwo53)).empty());
}

TEST(NumericalBitmap, BaseKeepsItsIdsAndCandidatesBoundTheResult) {
  NumericalBitmap nb;
  for (uint32_t id = 1; id <= 10; ++id) nb.insert(ordered_key(int64_t{id}), id);
  Bitmap base{100, 3};
  // With no candidates the walk ends at once, and the ids already in base stay.
  nb.get_gt_into_base(ordered_key(int64_t{5}), base, Bitmap{});
  EXPECT_EQ(base.to_vector(), (Ids{3, 100}));
  // Each id holds its own number: 2 fails the bound, 7 and 9 pass, and 55 is not indexed, so it
  // drops out when the candidates are intersected with the slices of bit 75.
  nb.get_gt_into_base(ordered_key(int64_t{5}), base, Bitmap{2, 7, 9, 55});
  EXPECT_EQ(base.to_vector(), (Ids{3, 7, 9, 100}));
  // candidates aliasing base
  Bitmap self{1, 2, 8, 9, 200};
  // The matches are a subset of the candidates, so with both in one bitmap nothing may change.
  // This holds because the candidates are copied before base is written. The call below, with a
  // separate output, shows which ids matched.
  nb.get_lte_into_base(ordered_key(int64_t{2}), self, self);
  EXPECT_EQ(self.to_vector(), (Ids{1, 2, 8, 9, 200}));
  Bitmap out;
  Bitmap cand{1, 2, 8, 9, 200};
  nb.get_lte_into_base(ordered_key(int64_t{2}), out, cand);
  EXPECT_EQ(out.to_vector(), (Ids{1, 2}));
}

TEST(NumericalBitmap, EmptyStructureAnswersNothing) {
  NumericalBitmap nb;
  EXPECT_TRUE(nb.is_empty());
  Bitmap base;
  // The or-equal forms add whatever candidates remain at the end. On an empty index the lower
  // positions filter nothing, so only the intersection at bit 75 keeps ids 1 and 2 out.
  nb.get_gte_into_base(ordered_key(int64_t{0}), base, Bitmap{1, 2});
  nb.get_lte_into_base(ordered_key(int64_t{0}), base, Bitmap{1, 2});
  EXPECT_TRUE(base.empty());
  EXPECT_TRUE(nb.get_eq(ordered_key(int64_t{0})).empty());
}

// Shadow model: a map id -> value beside the bitmap, with inserts, value
// changes and removals; every comparison is checked against a brute-force
// filter over the map, with random candidate sets and a pre-filled base.
// Values come from `pool`; bounds from the pool or from random_num.
void run_shadow_model(std::vector<Num> pool, uint64_t seed) {
  std::mt19937_64 rng(seed);
  NumericalBitmap nb;
  std::map<uint32_t, Num> model;
  auto pick = [&] { return pool[rng() % pool.size()]; };
  for (int round = 0; round < 300; ++round) {
    for (int k = 0; k < 20; ++k) {
      uint32_t id = 1 + rng() % 400;
      auto it = model.find(id);
      if (it != model.end()) {
        // A removal clears id only from the slices its key names, so it needs the key the id was
        // inserted under. Inserting over an old value without it would leave id in both slices of
        // some positions.
        nb.remove(key_of(it->second), id);
        model.erase(it);
        // About a third of the removed ids stay out; the others are inserted again below with a
        // newly picked value.
        if (rng() % 3 == 0) continue;
      }
      Num v = pick();
      nb.insert(key_of(v), id);
      model[id] = v;
    }
    Bitmap candidates;
    // Indexed ids end at 400, so candidates from 401 to 450 are never indexed and must never be
    // added.
    for (int k = 0; k < 300; ++k) candidates.add(1 + rng() % 450);
    if (round % 7 == 0) candidates.clear();
    // A bound from the pool makes equality likely, which separates > from >= and < from <=; a
    // random one usually lies between or outside the stored values.
    Num bound = rng() % 2 ? pick() : random_num(rng);
    Bitmap pre;
    for (int k = 0; k < 5; ++k) pre.add(1 + rng() % 450);
    for (int op = 0; op < 4; ++op) {
      // base and want start from the same ids, some of them neither indexed nor candidates, so an
      // operation that cleared or filtered base would show.
      Bitmap base = pre.clone();
      Bitmap want = pre.clone();
      for (auto& [id, v] : model) {
        if (!candidates.contains(id)) continue;
        int c = ref_cmp(v, bound);
        bool hit = op == 0 ? c > 0 : op == 1 ? c >= 0 : op == 2 ? c < 0 : c <= 0;
        if (hit) want.add(id);
      }
      OrderedKey key = key_of(bound);
      if (op == 0) nb.get_gt_into_base(key, base, candidates);
      if (op == 1) nb.get_gte_into_base(key, base, candidates);
      if (op == 2) nb.get_lt_into_base(key, base, candidates);
      if (op == 3) nb.get_lte_into_base(key, base, candidates);
      ASSERT_EQ(base.to_vector(), want.to_vector()) << "round " << round << " op " << op
                                                    << " bound " << show(bound);
    }
    Bitmap eq;
    for (auto& [id, v] : model)
      if (ref_cmp(v, bound) == 0) eq.add(id);
    // get_eq takes no candidates, so the reference here covers the whole model.
    ASSERT_EQ(nb.get_eq(key_of(bound)).to_vector(), eq.to_vector()) << show(bound);
  }
  // Removing everything leaves every slice empty.
  for (auto& [id, v] : model) nb.remove(key_of(v), id);
  EXPECT_TRUE(nb.is_empty());
  // is_empty looks at bit position 0 alone, so the other positions are checked here.
  for (auto& pair : nb.slices) EXPECT_TRUE(pair[0].bitmap().empty() && pair[1].bitmap().empty());
}

// Wide values: every bit position is mixed, ties between ints and floats.
TEST(NumericalBitmap, RandomOperationsMatchShadowModel) {
  std::mt19937_64 rng(77);
  std::vector<Num> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(random_num(rng));
  for (int64_t v : {-3, -1, 0, 1, 2, 7}) {
    pool.push_back(v);
    // The float twin has the same key as the integer, so both must be selected together.
    pool.push_back(static_cast<double>(v));
  }
  pool.push_back(-0.0);
  run_shadow_model(pool, 78);
}

// Narrow values: most positions have one slice empty for every stored id,
// which the comparisons skip or finish on; bounds far outside the stored
// range reach exactly those positions.
TEST(NumericalBitmap, NarrowValuesMatchShadowModel) {
  // With the single value 7, no position has ids on both sides, so get_eq(7) never starts a result
  // and takes its fallback, a clone of a slice of bit 0. The last pool holds subnormals of both
  // signs.
  const std::vector<std::vector<Num>> pools = {
      {int64_t{2}, int64_t{3}, int64_t{5}, int64_t{9}, 10.0},
      {1000.0, 1000.5, 1001.0, 1003.25},
      {int64_t{-9}, int64_t{-4}, -4.5},
      {int64_t{7}},
      {1e-310, 2e-310, -1e-310},
  };
  uint64_t seed = 1;
  // A fatal assertion inside run_shadow_model returns from that helper only, so the remaining
  // pools still run.
  for (const auto& pool : pools) run_shadow_model(pool, seed++);
}

// Staged batches take three paths per bit position (one add_range for a
// consecutive batch with a uniform bit, one add_many for a scattered batch
// with a uniform bit, a split otherwise); every id pattern and value spread
// must leave the same slices as direct insertion.
TEST(NumericalBitmap, StagedInsertionEqualsDirectInsertion) {
  struct Case {
    const char* what;
    std::vector<uint32_t> ids;
    int64_t value_range;  // values 0 .. value_range - 1, mixed ints and floats
  };
  std::mt19937_64 rng(5);
  // The first three sizes exceed the batch capacity of 4096, so stage drains full batches on its
  // own: 10000 ids go in as 4096, 4096 and, at flush, 1808.
  std::vector<uint32_t> consecutive(10000), strided(5000), shuffled(9000), top(300);
  for (uint32_t i = 0; i < consecutive.size(); ++i) consecutive[i] = i + 1;
  for (uint32_t i = 0; i < strided.size(); ++i) strided[i] = 3 * i + 7;
  for (uint32_t i = 0; i < shuffled.size(); ++i) shuffled[i] = i + 1;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // The run ends at UINT32_MAX, so the exclusive end of the added range is 2^32, which fits only
  // in 64 bits.
  for (uint32_t i = 0; i < top.size(); ++i) top[i] = UINT32_MAX - 299 + i;
  // Paired below with a value range of 1, so every repeat has the same key; with different keys an
  // id would land in both slices of a position and fail the disjointness check.
  std::vector<uint32_t> repeated = {5, 5, 6, 7, 7, 7};
  const Case cases[] = {
      {"consecutive, one value", consecutive, 1},
      {"consecutive, 0..999", consecutive, 1000},
      {"strided, 0..3", strided, 4},
      {"shuffled, wide", shuffled, int64_t{1} << 62},
      {"top of the id range", top, 10},
      {"repeated ids", repeated, 1},
  };
  for (const Case& c : cases) {
    NumericalBitmap direct, staged;
    for (uint32_t id : c.ids) {
      uint64_t v = rng() % static_cast<uint64_t>(c.value_range);
      // One key goes to both indexes. Large values may round when made a double, which does not
      // matter, since both sides see the rounded key.
      OrderedKey k = rng() % 2 ? ordered_key(static_cast<int64_t>(v))
                               : ordered_key(static_cast<double>(v));
      direct.insert(k, id);
      staged.stage(k, id);
    }
    // Staged ids are invisible to the queries but still count as held.
    EXPECT_FALSE(staged.is_empty()) << c.what;
    staged.flush();
    for (int n = 0; n < kOrderedKeyBits; ++n) {
      for (int b = 0; b < 2; ++b) {
        ASSERT_EQ(staged.slices[n][b].staged(), 0u);
        ASSERT_TRUE(staged.slices[n][b].bitmap() == direct.slices[n][b].bitmap())
            << c.what << " slice " << n << "/" << b;
      }
      // Every id in exactly one slice per position.
      ASSERT_FALSE(staged.slices[n][0].bitmap().intersects(staged.slices[n][1].bitmap()));
    }
  }
}

// replace must leave every slice exactly as remove + insert would: ids move
// between keys of either sign, ints and floats, equal keys and the extremes.
TEST(NumericalBitmap, ReplaceEqualsRemoveThenInsert) {
  const std::vector<Num> values = {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{-1}, int64_t{1001}, int64_t{1002},
                                   int64_t{INT64_MAX}, int64_t{INT64_MIN}, 0.5, -0.5, 1001.5, -0.0, 1e300,
                                   -std::numeric_limits<double>::infinity(), 5e-324};
  std::mt19937 rng(7);
  NumericalBitmap replaced, reference;
  std::vector<Num> held(300);
  for (uint32_t id = 0; id < held.size(); ++id) {
    held[id] = values[rng() % values.size()];
    replaced.insert(key_of(held[id]), id);
    reference.insert(key_of(held[id]), id);
  }
  for (int step = 0; step < 3000; ++step) {
    // The new value may equal the old one, or be 0 against -0.0: the keys then agree and no slice
    // changes. Between 1001 and 1002 the keys differ at bits 54 and 55 alone, so two positions are
    // written.
    uint32_t id = rng() % held.size();
    Num next = values[rng() % values.size()];
    replaced.replace(key_of(held[id]), key_of(next), id);
    reference.remove(key_of(held[id]), id);
    reference.insert(key_of(next), id);
    // Updated last, because both indexes need the old value as the key to remove.
    held[id] = next;
  }
  for (int n = 0; n < kOrderedKeyBits; ++n)
    for (int b = 0; b < 2; ++b) ASSERT_EQ(replaced.slices[n][b].bitmap(), reference.slices[n][b].bitmap()) << n;
  // Equality is asked for every value, so the skipping in get_eq also runs on slices that replace
  // has written.
  for (const Num& v : values) {
    Ids expected;
    for (uint32_t id = 0; id < held.size(); ++id)
      if (ref_cmp(held[id], v) == 0) expected.push_back(id);
    EXPECT_EQ(replaced.get_eq(key_of(v)).to_vector(), expected);
  }
}

TEST(NumericalBitmap, StagingReleasesItsBatchOnFlush) {
  NumericalBitmap nb;
  size_t idle = nb.memory_bytes();
  nb.stage(ordered_key(int64_t{1}), 1);
  EXPECT_GT(nb.memory_bytes(), idle + 64 * 1024);
  nb.flush();
  nb.remove(ordered_key(int64_t{1}), 1);
  // The batch is gone; the 64 emptied slices keep a handle of their own
  // (48 bytes: an idle slice shares the empty one) and one-slot container arrays.
  EXPECT_LT(nb.memory_bytes(), idle + (48 + 76) * 64);
  EXPECT_TRUE(nb.is_empty());
}

TEST(NumericalBitmap, RetainAndMergeAnswerLikeTheFilteredUnion) {
  NumericalBitmap a, b;
  // Odd ids go to a and even ones to b, each id holding its own number, so the two indexes are
  // disjoint before the merge.
  for (uint32_t id = 1; id <= 20; ++id) (id % 2 ? a : b).insert(ordered_key(int64_t{id}), id);
  a.merge_from(b);
  // Merging an index into itself returns at once and must change nothing.
  a.merge_from(a);
  Bitmap all;
  for (uint32_t id = 1; id <= 20; ++id) all.add(id);
  Bitmap base;
  a.get_gt_into_base(ordered_key(10.5), base, all);
  EXPECT_EQ(base.to_vector(), (Ids{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  a.retain(Bitmap{4, 12, 13});
  base.clear();
  a.get_gt_into_base(ordered_key(10.5), base, all);
  EXPECT_EQ(base.to_vector(), (Ids{12, 13}));
  // The intersection applies to every slice, so a kept id still has its full key and is found by
  // equality, here through a float bound for an integer.
  EXPECT_EQ(a.get_eq(ordered_key(4.0)).to_vector(), Ids{4});
  EXPECT_EQ(a.get_eq(ordered_key(int64_t{5})).to_vector(), Ids{});
  a.retain(Bitmap{});
  EXPECT_TRUE(a.is_empty());
}

// Each thread has its own scratch bitmaps: concurrent comparisons under a
// shared read lock must not disturb each other.
TEST(NumericalBitmap, ConcurrentComparisonsOnSeveralThreads) {
  NumericalBitmap nb;
  Bitmap all;
  for (uint32_t id = 1; id <= 5000; ++id) {
    // Values 0 to 99 get 50 ids each, so >= v selects 50 * (100 - v): 5000 for v = 0 and 50 for v
    // = 99.
    nb.insert(ordered_key(int64_t{id % 100}), id);
    all.add(id);
  }
  std::vector<std::thread> threads;
  // Each thread writes its own int, and the main thread reads them after the joins, so the
  // counters need no lock.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int64_t v = 0; v < 100; ++v) {
        Bitmap base;
        nb.get_gte_into_base(ordered_key(v), base, all);
        if (base.cardinality() != static_cast<uint64_t>(50 * (100 - v))) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Distinct numbers reassigned to one: past the compaction point the slices
// take the runs a fresh load of the same numbers gets, and answer alike.
TEST(NumericalBitmap, ReplacementsPastTheCompactionPointShrinkTheSlices) {
  NumericalBitmap slices, fresh;
  constexpr uint32_t kCount = 100000;
  for (uint32_t id = 0; id < kCount; ++id) slices.insert(ordered_key(int64_t{id} * 7919), id);
  const size_t full = slices.memory_bytes();
  // Each replacement counts as one write. The first compaction comes at 16384 writes, and as an
  // eighth of 100000 ids is 12500, the minimum of 16384 stays the interval. The sixth comes at
  // 98304, leaving 1696 writes after it.
  for (uint32_t id = 0; id < kCount; ++id) {
    slices.replace(ordered_key(int64_t{id} * 7919), ordered_key(int64_t{1}), id);
    fresh.stage(ordered_key(int64_t{1}), id);
  }
  fresh.flush();
  std::vector<uint32_t> ids(kCount);
  for (uint32_t id = 0; id < kCount; ++id) ids[id] = id;
  Bitmap all;
  all.add_many(ids);
  EXPECT_EQ(slices.get_eq(ordered_key(int64_t{1})), all);
  Bitmap above;
  // Each id has left the slices of its old number, so at bit 73, set in the key of 1 and clear in
  // that of 0, the side matching the bound is empty and all candidates are added in one step.
  slices.get_gt_into_base(ordered_key(int64_t{0}), above, all);
  EXPECT_EQ(above, all);
  // At most the writes since the last compaction (an eighth of the ids, or
  // kMinCompactionWrites) are stored as they were written.
  EXPECT_LT(slices.memory_bytes(), full / 4);
}

}  // namespace
}  // namespace quillon
