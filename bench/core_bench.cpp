// Core structure benchmarks: ordered comparisons and equality on the
// bit-sliced numeric index against a plain scan of the same values, staged
// against direct insertion, the string predicates on the positional index, and
// the nested relation's climb from children to holders.
//
//   ninja -C <build dir> core_bench && <build dir>/core_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/base/bitmap.h"
#include "core/structures/m2m/m2m.h"
#include "core/structures/ordered_bitmap/ordered_bitmap.h"
#include "core/structures/positional_bitmap/positional_bitmap.h"

namespace quillon {
namespace {

constexpr uint32_t kIds = 1'000'000;
constexpr int64_t kBound = 500;

// Ids 1..1M (as the allocator hands them out) with values 0..999.
struct Numbers {
  std::vector<int64_t> values;  // values[i] belongs to id i + 1
  NumericalBitmap index;
  Bitmap all;

  Numbers() {
    std::mt19937_64 rng(42);
    values.resize(kIds);
    for (auto& v : values) v = static_cast<int64_t>(rng() % 1000);
    for (uint32_t i = 0; i < kIds; ++i) index.stage(ordered_key(values[i]), i + 1);
    index.flush();
    roaring_bitmap_add_range(all.raw(), 1, uint64_t{kIds} + 1);
  }
  static const Numbers& get() {
    static const Numbers n;
    return n;
  }
};

// The reference: one branch-free pass over the values (a random half matches
// for > 500, so a branch per value would mispredict half the time), matching
// ids batched into the bitmap with add_many.
template <typename Match>
Bitmap scan(const std::vector<int64_t>& values, Match match) {
  Bitmap out;
  uint32_t buf[1024];
  size_t k = 0;
  for (uint32_t i = 0; i < values.size(); ++i) {
    buf[k] = i + 1;
    k += match(values[i]) ? 1 : 0;
    if (k == std::size(buf)) {
      out.add_many(buf);
      k = 0;
    }
  }
  out.add_many(std::span<const uint32_t>(buf, k));
  return out;
}

void BM_ScanGreaterThan(benchmark::State& state) {
  const Numbers& n = Numbers::get();
  for (auto _ : state) {
    Bitmap r = scan(n.values, [](int64_t v) { return v > kBound; });
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_ScanGreaterThan)->Unit(benchmark::kMicrosecond);

void BM_ScanEqual(benchmark::State& state) {
  const Numbers& n = Numbers::get();
  for (auto _ : state) {
    Bitmap r = scan(n.values, [](int64_t v) { return v == kBound; });
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_ScanEqual)->Unit(benchmark::kMicrosecond);

// Bound as the argument: 500 (the middle), 0, 999.
void BM_NumericGreaterThan(benchmark::State& state) {
  const Numbers& n = Numbers::get();
  OrderedKey key = ordered_key(static_cast<int64_t>(state.range(0)));
  for (auto _ : state) {
    Bitmap base;
    n.index.get_gt_into_base(key, base, n.all);
    benchmark::DoNotOptimize(base.raw());
  }
}
BENCHMARK(BM_NumericGreaterThan)->Arg(kBound)->Arg(0)->Arg(999)->Unit(benchmark::kMicrosecond);

void BM_NumericLessOrEqual(benchmark::State& state) {
  const Numbers& n = Numbers::get();
  OrderedKey key = ordered_key(kBound);
  for (auto _ : state) {
    Bitmap base;
    n.index.get_lte_into_base(key, base, n.all);
    benchmark::DoNotOptimize(base.raw());
  }
}
BENCHMARK(BM_NumericLessOrEqual)->Unit(benchmark::kMicrosecond);

void BM_NumericEqual(benchmark::State& state) {
  const Numbers& n = Numbers::get();
  OrderedKey key = ordered_key(kBound);
  for (auto _ : state) {
    Bitmap r = n.index.get_eq(key);
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_NumericEqual)->Unit(benchmark::kMicrosecond);

// Insertion of the same 1M numbers into a fresh index, per id.
void BM_InsertDirect(benchmark::State& state) {
  const Numbers& n = Numbers::get();
  for (auto _ : state) {
    NumericalBitmap index;
    for (uint32_t i = 0; i < kIds; ++i) index.insert(ordered_key(n.values[i]), i + 1);
    benchmark::DoNotOptimize(&index);
  }
  state.SetItemsProcessed(state.iterations() * kIds);
}
BENCHMARK(BM_InsertDirect)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_InsertStaged(benchmark::State& state) {
  const Numbers& n = Numbers::get();
  for (auto _ : state) {
    NumericalBitmap index;
    for (uint32_t i = 0; i < kIds; ++i) index.stage(ordered_key(n.values[i]), i + 1);
    index.flush();
    benchmark::DoNotOptimize(&index);
  }
  state.SetItemsProcessed(state.iterations() * kIds);
}
BENCHMARK(BM_InsertStaged)->Unit(benchmark::kMillisecond)->Iterations(2);

// 1M random lowercase strings of 8..16 bytes: a row of 18 positions.
struct Strings {
  std::vector<std::string> values;
  PositionalBitmap index;

  Strings() {
    std::mt19937_64 rng(7);
    values.resize(kIds);
    for (auto& s : values) {
      s.resize(8 + rng() % 9);
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    }
    for (uint32_t i = 0; i < kIds; ++i) index.stage(values[i], i + 1);
    index.flush();
  }
  static const Strings& get() {
    static const Strings s;
    return s;
  }
};

void BM_StringExact(benchmark::State& state) {
  const Strings& s = Strings::get();
  const std::string& needle = s.values[12345];
  for (auto _ : state) {
    Bitmap r = s.index.exact_ids(needle);
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_StringExact)->Unit(benchmark::kMicrosecond);

// Needle length as the argument.
void BM_StringPrefix(benchmark::State& state) {
  const Strings& s = Strings::get();
  std::string needle = s.values[12345].substr(0, state.range(0));
  for (auto _ : state) {
    Bitmap r = s.index.prefix_ids(needle);
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_StringPrefix)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMicrosecond);

void BM_StringSuffix(benchmark::State& state) {
  const Strings& s = Strings::get();
  const std::string& v = s.values[12345];
  std::string needle = v.substr(v.size() - state.range(0));
  for (auto _ : state) {
    Bitmap r = s.index.suffix_ids(needle);
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_StringSuffix)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_StringContains(benchmark::State& state) {
  const Strings& s = Strings::get();
  std::string needle = s.values[12345].substr(2, state.range(0));
  for (auto _ : state) {
    Bitmap r = s.index.contains_ids(needle);
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_StringContains)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMicrosecond);

// The reference for the string predicates: a scan over the stored strings.
void BM_StringScanContains(benchmark::State& state) {
  const Strings& s = Strings::get();
  std::string needle = s.values[12345].substr(2, 3);
  for (auto _ : state) {
    Bitmap r;
    for (uint32_t i = 0; i < kIds; ++i)
      if (s.values[i].find(needle) != std::string::npos) r.add(i + 1);
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_StringScanContains)->Unit(benchmark::kMicrosecond);

// 1M (holder, child) pairs, one child per holder, in three id layouts: the
// children made first and then their holders (a data set built column by
// column: two dense blocks), each child just before its holder (interleaved),
// and ids drawn at random from 2^32 (scattered).
enum Layout { kBlocks, kInterleaved, kScattered };

struct Pairs {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (parent, child) by ascending child

  explicit Pairs(Layout layout) {
    std::mt19937 rng(11);
    pairs.resize(kIds);
    for (uint32_t i = 0; i < kIds; ++i) {
      switch (layout) {
        case kBlocks: pairs[i] = {kIds + 1 + i, 1 + i}; break;
        case kInterleaved: pairs[i] = {2 * i + 2, 2 * i + 1}; break;
        case kScattered: pairs[i] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}; break;
      }
    }
    std::sort(pairs.begin(), pairs.end(), [](auto a, auto b) { return a.second < b.second; });
  }
  static const Pairs& get(Layout layout) {
    static const Pairs p[] = {Pairs(kBlocks), Pairs(kInterleaved), Pairs(kScattered)};
    return p[layout];
  }
};

// Loading the pairs in child order; "B/pair" is memory_bytes per pair.
void BM_M2MAdd(benchmark::State& state) {
  const Pairs& p = Pairs::get(static_cast<Layout>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    M2MU32 m;
    for (auto [parent, child] : p.pairs) m.add(parent, child);
    bytes = m.memory_bytes();
    benchmark::DoNotOptimize(&m);
  }
  state.counters["B/pair"] = static_cast<double>(bytes) / kIds;
}
BENCHMARK(BM_M2MAdd)->Arg(kBlocks)->Arg(kInterleaved)->Arg(kScattered)->Unit(benchmark::kMillisecond);

// The holders of every k-th child (k = second argument): a nested path
// mapping its deepest answer up.
void BM_M2MParentsOfMany(benchmark::State& state) {
  const Pairs& p = Pairs::get(static_cast<Layout>(state.range(0)));
  M2MU32 m;
  for (auto [parent, child] : p.pairs) m.add(parent, child);
  Bitmap children;
  for (size_t i = 0; i < p.pairs.size(); i += state.range(1)) children.add(p.pairs[i].second);
  for (auto _ : state) {
    Bitmap r = m.parents_of_many(children);
    benchmark::DoNotOptimize(r.raw());
  }
}
BENCHMARK(BM_M2MParentsOfMany)
    ->ArgsProduct({{kBlocks, kInterleaved, kScattered}, {1, 100}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
