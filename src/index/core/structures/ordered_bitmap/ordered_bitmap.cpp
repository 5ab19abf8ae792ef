#include "index/core/structures/ordered_bitmap/ordered_bitmap.h"

#include <algorithm>
#include <bit>

#include "base/failure.h"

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
}

void NumericalBitmap::stage(OrderedKey key, uint32_t id) {
  for (int n = 0; n < kOrderedKeyBits; ++n) slices[n][key_bit(key, n)].stage(id);
}

void NumericalBitmap::flush() {
  for (auto& pair : slices) {
    pair[0].flush();
    pair[1].flush();
  }
}

Bitmap NumericalBitmap::get_eq(OrderedKey key) const {
  // A position where no indexed id has the other bit filters nothing and is
  // skipped; a position where none has the key's bit empties the result. The
  // rest are intersected smallest first, so the working set shrinks as early
  // as the data allows (values 0..999 over 1M ids: 21 informative positions
  // out of 76).
  struct Pos {
    const Bitmap* same;
    uint64_t card;
  };
  Pos informative[kOrderedKeyBits];
  int k = 0;
  for (int n = 0; n < kOrderedKeyBits; ++n) {
    int b = key_bit(key, n);
    const Bitmap& same = slices[n][b].bitmap();
    if (same.empty()) return Bitmap();
    if (!slices[n][1 - b].bitmap().empty()) informative[k++] = {&same, same.cardinality()};
  }
  if (k == 0) return slices[0][key_bit(key, 0)].bitmap().clone();  // every id has this key
  if (k == 1) return informative[0].same->clone();
  std::sort(informative, informative + k,
            [](const Pos& a, const Pos& b) { return a.card < b.card; });
  Bitmap r = *informative[0].same & *informative[1].same;
  for (int i = 2; i < k && !r.empty(); ++i) r &= *informative[i].same;
  return r;
}

// Walks the bits from the most significant down. Before bit n, work holds the
// candidates whose key agrees with key on every bit above n. At a bit where
// the ids with the other bit are on the wanted side (greater: key bit 0; less:
// key bit 1) they go to base; work keeps the ids with the key's bit.
//
// From bit 74 on, work is a subset of the indexed ids (bit 75 intersected it
// with one of its slices), so by the slice invariant: an empty other-side
// slice leaves work unchanged (skip), and an empty same-side slice means all
// of work leaves at this bit (finish). With 1M ids holding values 0..999 only
// 21 of 76 positions do bitmap work.
void NumericalBitmap::compare_into(OrderedKey key, Bitmap& base, const Bitmap& candidates,
                                   bool greater, bool or_equal) const {
  ScratchUse scratch;
  Bitmap& work = scratch.work();
  Bitmap& tmp = scratch.tmp();
  work.assign(candidates);  // before base changes: candidates may be base
  for (int n = kOrderedKeyBits - 1; n >= 0 && !work.empty(); --n) {
    int b = key_bit(key, n);
    const Bitmap& same = slices[n][b].bitmap();
    const Bitmap& other = slices[n][1 - b].bitmap();
    bool other_wins = greater == (b == 0);
    if (n < kOrderedKeyBits - 1) {
      if (other.empty()) continue;
      if (same.empty()) {
        if (other_wins) base |= work;
        work.clear();
        break;
      }
    }
    if (other_wins) {
      tmp.assign(work);
      tmp &= other;
      base |= tmp;
    }
    work &= same;
  }
  if (or_equal) base |= work;  // the candidates whose key equals key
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
         slices[0][0].staged() == 0 && slices[0][1].staged() == 0;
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
  return total;
}

}  // namespace quillon
