#include "core/structures/ordered_bitmap/ordered_bitmap.h"

#include <algorithm>
#include <bit>
#include <span>

#include "core/base/failure.h"

namespace quillon {

namespace {

constexpr OrderedKey kSignBit = OrderedKey(1) << 75;
constexpr OrderedKey kKeyMask = (OrderedKey(1) << kOrderedKeyBits) - 1;

// P(E, M) = 2^75 + E * 2^64 + M; negative numbers take all 76 bits inverted,
// which clears S and reverses the order among them.
OrderedKey pack(bool negative, uint64_t exponent, uint64_t mantissa) {
  OrderedKey p = kSignBit | (OrderedKey(exponent) << 64) | mantissa;
  return negative ? (kKeyMask ^ p) : p;
}

int key_bit(OrderedKey key, int n) { return static_cast<int>((key >> n) & 1); }

// Per-thread scratch of the comparisons: TMP_BITMAP proper and the working
// candidate set. Created empty on the thread's first comparison, destroyed
// when the thread ends. Reusing the two roaring handles saves two allocations
// per call; their containers are released after each call so an idle thread
// does not pin up to a candidate set's worth of memory (128 KiB for 1M ids).
struct Scratch {
  Bitmap tmp;
  Bitmap work;
  bool busy = false;
  ~Scratch();
};

// Trivially destructible, so it stays readable after Scratch is gone.
thread_local bool SCRATCH_GONE = false;
thread_local Scratch TMP_BITMAP;

Scratch::~Scratch() { SCRATCH_GONE = true; }

// Exclusive use of this thread's scratch for one comparison.
class ScratchUse {
 public:
  ScratchUse() {
    if (SCRATCH_GONE) fail("ordered comparison scratch used after its thread ended");
    s_ = &TMP_BITMAP;
    if (s_->busy) fail("ordered comparison scratch already in use on this thread");
    s_->busy = true;
  }
  ~ScratchUse() {
    s_->tmp.clear();
    s_->work.clear();
    s_->busy = false;
  }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;

  Bitmap& tmp() { return s_->tmp; }
  Bitmap& work() { return s_->work; }

 private:
  Scratch* s_;
};

}  // namespace

OrderedKey ordered_key(int64_t x) {
  if (x == 0) return kSignBit;
  // 0 - u64(x) is |x| for every x, 2^63 for INT64_MIN included.
  uint64_t m = x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  int z = std::countl_zero(m);
  return pack(x < 0, 1086 - static_cast<uint64_t>(z), m << z);
}

OrderedKey ordered_key(double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  bool negative = (bits >> 63) != 0;
  uint64_t exponent = (bits >> 52) & 0x7ff;
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0 && fraction == 0) return kSignBit;  // +0.0 and -0.0
  // Normal, infinite and NaN: the implicit one made explicit at bit 63.
  // Subnormal: no leading one, so M < 2^63 keeps it below the smallest normal
  // (E = 1, M = 2^63) and above zero (E = 0, M = 0).
  uint64_t lead = exponent == 0 ? 0 : uint64_t{1} << 63;
  return pack(negative, exponent, lead | (fraction << 11));
}

void NumericalBitmap::insert(OrderedKey key, uint32_t id) {
  for (int n = 0; n < kOrderedKeyBits; ++n) slices[n][key_bit(key, n)].add(id);
}

void NumericalBitmap::remove(OrderedKey key, uint32_t id) {
  for (int n = 0; n < kOrderedKeyBits; ++n) slices[n][key_bit(key, n)].remove(id);
  count_writes(1);
}

void NumericalBitmap::count_writes(uint64_t n) {
  writes_ += n;
  if (writes_ < next_compaction_) return;
  // Counting the ids costs a pass over bit position 0's containers: done
  // only when the writes reach the last count.
  const uint64_t held = slices[0][0].bitmap().cardinality() + slices[0][1].bitmap().cardinality();
  if (writes_ < held / 8) {
    next_compaction_ = held / 8;
    return;
  }
  for (auto& pair : slices) {
    pair[0].compact();
    pair[1].compact();
  }
  writes_ = 0;
  next_compaction_ = std::max(kMinCompactionWrites, held / 8);
}

void NumericalBitmap::replace(OrderedKey old_key, OrderedKey new_key, uint32_t id) {
  const OrderedKey diff = old_key ^ new_key;
  auto move_bits = [&](uint64_t bits, int base) {
    while (bits != 0) {
      const int n = base + std::countr_zero(bits);
      bits &= bits - 1;
      const unsigned old_bit = key_bit(old_key, n);
      slices[n][old_bit].remove(id);
      slices[n][old_bit ^ 1].add(id);
    }
  };
  move_bits(static_cast<uint64_t>(diff), 0);
  move_bits(static_cast<uint64_t>(diff >> 64), 64);  // bits 64..75; the rest of a key is zero
  count_writes(1);
}

void NumericalBitmap::stage(OrderedKey key, uint32_t id) {
  if (!staged_) {
    staged_ = std::make_unique<StagedBatch>();
  } else if (staged_->count == StagedBatch::kCapacity) {
    drain_staged();
  }
  StagedBatch& s = *staged_;
  s.low[s.count] = static_cast<uint64_t>(key);
  s.high[s.count] = static_cast<uint16_t>(key >> 64);
  s.ids[s.count] = id;
  ++s.count;
}

void NumericalBitmap::drain_staged() {
  StagedBatch& s = *staged_;
  const size_t m = s.count;
  if (m == 0) return;
  uint64_t all_low = ~uint64_t{0}, any_low = 0;
  uint16_t all_high = 0xffff, any_high = 0;
  bool run = true;  // ids[k] == ids[0] + k for every k
  for (size_t k = 0; k < m; ++k) {
    all_low &= s.low[k];
    any_low |= s.low[k];
    all_high &= s.high[k];
    any_high |= s.high[k];
    run &= s.ids[k] == s.ids[0] + k;
  }
  auto add_batch = [&](Bitmap& to) {
    if (run) {
      roaring_bitmap_add_range(to.mut(), s.ids[0], uint64_t{s.ids[0]} + m);
    } else {
      to.add_many(std::span<const uint32_t>(s.ids, m));
    }
  };
  for (int n = 0; n < kOrderedKeyBits; ++n) {
    bool in_high = n >= 64;
    int shift = in_high ? n - 64 : n;
    uint64_t all = in_high ? all_high : all_low;
    uint64_t any = in_high ? any_high : any_low;
    if (((all ^ any) >> shift & 1) == 0) {
      add_batch(slices[n][(all >> shift) & 1].bitmap());
      continue;
    }
    size_t k0 = 0, k1 = 0;
    for (size_t k = 0; k < m; ++k) {
      uint64_t word = in_high ? s.high[k] : s.low[k];
      size_t bit = (word >> shift) & 1;
      s.zeros[k0] = s.ids[k];
      s.ones[k1] = s.ids[k];
      k0 += bit ^ 1;
      k1 += bit;
    }
    slices[n][0].bitmap().add_many(std::span<const uint32_t>(s.zeros, k0));
    slices[n][1].bitmap().add_many(std::span<const uint32_t>(s.ones, k1));
  }
  s.count = 0;
}

void NumericalBitmap::flush() {
  if (staged_) {
    drain_staged();
    staged_.reset();
  }
  for (auto& pair : slices) {
    pair[0].flush();
    pair[1].flush();
  }
}

// Walks the bits from the most significant down, like the comparisons, and
// with the same shortcuts: a position where no indexed id has the key's bit
// empties the result; one where none has the other bit, or where the result
// has no id with the other bit, filters nothing and is skipped; otherwise the
// smaller of the two slices is the cheaper to apply. With 1M ids holding
// values 0..999, equality with 500 clones one slice, skips 8 positions after
// a cheap intersects test and applies 12; the 7 applied while the result
// still has more than 64K ids (bitset containers) are most of the cost.
Bitmap NumericalBitmap::get_eq(OrderedKey key) const {
  Bitmap r;
  bool started = false;
  for (int n = kOrderedKeyBits - 1; n >= 0; --n) {
    int b = key_bit(key, n);
    const Bitmap& same = slices[n][b].bitmap();
    const Bitmap& other = slices[n][1 - b].bitmap();
    if (same.empty()) return Bitmap();
    if (other.empty()) continue;
    if (!started) {
      r = same.clone();  // indexed ids only from here on
      started = true;
      continue;
    }
    if (!r.intersects(other)) continue;
    if (other.cardinality() < same.cardinality()) {
      r -= other;
    } else {
      r &= same;
    }
    if (r.empty()) return r;
  }
  // No informative position: every indexed id has this key.
  return started ? std::move(r) : slices[0][key_bit(key, 0)].bitmap().clone();
}

// Unions into a bitmap without maintaining container cardinalities, and
// repairs them once when it goes out of scope (also during unwinding, so the
// caller's bitmap is never left half-counted). The libroaring build of the
// platform has no hardware popcount: a counted union of two 65536-id bitset
// containers costs about 4 us, most of it counting.
class LazyUnion {
 public:
  explicit LazyUnion(Bitmap& into) : into_(into) {}
  ~LazyUnion() {
    if (dirty_) roaring_bitmap_repair_after_lazy(into_.mut());
  }
  LazyUnion(const LazyUnion&) = delete;
  LazyUnion& operator=(const LazyUnion&) = delete;

  void add(const Bitmap& b) {
    if (b.empty()) return;
    roaring_bitmap_lazy_or_inplace(into_.mut(), b.raw(), false);
    dirty_ = true;
  }

 private:
  Bitmap& into_;
  bool dirty_ = false;
};

// Walks the bits from the most significant down. Before bit n, work holds the
// candidates whose key agrees with key on every bit above n. At a bit where
// the ids with the other bit are on the wanted side (greater: key bit 0; less:
// key bit 1) they go to base; work keeps the ids with the key's bit.
//
// From bit 74 on, work is a subset of the indexed ids (bit 75 intersected it
// with one of its slices), and by the slice invariant an id of work is in
// exactly one of same and other. That allows:
//  - skipping a position where other is empty, or where no id of work is in
//    other (work unchanged, nothing added);
//  - finishing at a position where same is empty, or where no id of work is
//    in same (all of work leaves at this bit);
//  - removing other (or the part of work found in it) instead of keeping same,
//    whichever is smaller: values 0..999 over 1M ids have 8 positions where
//    other holds at most 0.2% of the ids.
// With 1M ids holding values 0..999, 21 of 76 positions do bitmap work.
void NumericalBitmap::compare_into(OrderedKey key, Bitmap& base, const Bitmap& candidates,
                                   bool greater, bool or_equal) const {
  ScratchUse scratch;
  Bitmap& work = scratch.work();
  Bitmap& tmp = scratch.tmp();
  work.assign(candidates);  // before base changes: candidates may be base
  LazyUnion found(base);
  for (int n = kOrderedKeyBits - 1; n >= 0 && !work.empty(); --n) {
    int b = key_bit(key, n);
    const Bitmap& same = slices[n][b].bitmap();
    const Bitmap& other = slices[n][1 - b].bitmap();
    bool other_wins = greater == (b == 0);
    if (n == kOrderedKeyBits - 1) {
      // work may hold ids that are not indexed: keep only those with the
      // key's bit, which are indexed.
      if (other_wins) {
        tmp = work & other;
        found.add(tmp);
      }
      work &= same;
      continue;
    }
    if (other.empty() || !work.intersects(other)) continue;
    if (same.empty() || !work.intersects(same)) {
      if (other_wins) found.add(work);
      work.clear();
      break;
    }
    bool drop_other = other.cardinality() < same.cardinality();
    if (other_wins) {
      tmp = work & other;
      found.add(tmp);
      if (drop_other) {
        work -= tmp;
      } else {
        work &= same;
      }
    } else if (drop_other) {
      work -= other;
    } else {
      work &= same;
    }
  }
  if (or_equal) found.add(work);  // the candidates whose key equals key
}

void NumericalBitmap::get_gt_into_base(OrderedKey key, Bitmap& base,
                                       const Bitmap& candidates) const {
  compare_into(key, base, candidates, /*greater=*/true, /*or_equal=*/false);
}

void NumericalBitmap::get_gte_into_base(OrderedKey key, Bitmap& base,
                                        const Bitmap& candidates) const {
  compare_into(key, base, candidates, /*greater=*/true, /*or_equal=*/true);
}

void NumericalBitmap::get_lt_into_base(OrderedKey key, Bitmap& base,
                                       const Bitmap& candidates) const {
  compare_into(key, base, candidates, /*greater=*/false, /*or_equal=*/false);
}

void NumericalBitmap::get_lte_into_base(OrderedKey key, Bitmap& base,
                                        const Bitmap& candidates) const {
  compare_into(key, base, candidates, /*greater=*/false, /*or_equal=*/true);
}

bool NumericalBitmap::is_empty() const {
  return slices[0][0].bitmap().empty() && slices[0][1].bitmap().empty() &&
         slices[0][0].staged() == 0 && slices[0][1].staged() == 0 &&
         (!staged_ || staged_->count == 0);
}

void NumericalBitmap::retain(const Bitmap& keep) {
  for (auto& pair : slices) {
    pair[0].bitmap() &= keep;
    pair[1].bitmap() &= keep;
  }
}

void NumericalBitmap::merge_from(const NumericalBitmap& other) {
  if (&other == this) return;
  for (int n = 0; n < kOrderedKeyBits; ++n) {
    slices[n][0].bitmap() |= other.slices[n][0].bitmap();
    slices[n][1].bitmap() |= other.slices[n][1].bitmap();
  }
}

size_t NumericalBitmap::memory_bytes() const {
  size_t total = 0;
  for (const auto& pair : slices) total += pair[0].memory_bytes() + pair[1].memory_bytes();
  return total + (staged_ ? sizeof(StagedBatch) : 0);
}

}  // namespace quillon
