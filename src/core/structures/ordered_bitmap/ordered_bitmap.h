// Ordered keys of numbers and the bit-sliced index over them: the structure
// that answers >, >=, <, <= and == over one attribute's integers and floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/bitmap.h"
#include "core/structures/buffered_bitmap/buffered_bitmap.h"

namespace quillon {

// A 76-bit key whose unsigned order is the numeric order of the number it was
// made from, integers and floats alike (an int64 and a double compare by exact
// value). Upper 52 bits always zero. Layout, most significant first:
//   bit 75      S: 1 for zero and positive numbers
//   bits 74..64 E: biased exponent, as in IEEE-754 double
//   bits 63..0  M: mantissa with the leading one explicit at bit 63
// Negative numbers invert all 76 bits. Zero (0, +0.0, -0.0) is 2^75.
// Integers keep all 64 bits of magnitude, so 2^53 + 1 sorts above the float
// 2^53. A NaN with the sign bit clear sorts above +inf, one with it set below
// -inf (the engine never orders a NaN: see number_key). Subnormals get E = 0 and M = fraction << 11: strictly between zero and
// the smallest normal of the same sign, in order.
using OrderedKey = unsigned __int128;

inline constexpr int kOrderedKeyBits = 76;

OrderedKey ordered_key(int64_t x);
OrderedKey ordered_key(double x);

// Bit-sliced index: slices[i][b] holds the ids whose key has bit i equal to b.
// Invariant (once flushed): every indexed id is in exactly one of slices[i][0],
// slices[i][1] for every i. The comparisons rely on it to skip bit positions
// where one side is empty.
//
// No lock of its own: the owning QueryMap's `numbers` lock guards it (read for
// the queries, write for everything else). Staged ids are invisible to the
// queries; the bulk writer flushes before it releases the write lock.
//
// Memory: 152 bitmaps, about 12 KiB when empty, plus a 90 KiB staging batch
// that exists only between the first stage() and flush().
class NumericalBitmap {
 public:
  BufferedBitmap<128> slices[kOrderedKeyBits][2];

  NumericalBitmap() = default;
  NumericalBitmap(NumericalBitmap&&) noexcept = default;
  NumericalBitmap& operator=(NumericalBitmap&&) noexcept = default;

  // Direct add (remove) of id to (from) slices[i][bit i of key] for every i.
  void insert(OrderedKey key, uint32_t id);
  void remove(OrderedKey key, uint32_t id);
  // remove(old_key, id) then insert(new_key, id), touching only the bit
  // positions where the keys differ: id moves from slices[i][old bit] to
  // slices[i][new bit] there and stays where it is elsewhere. Two numbers of
  // the same sign and magnitude share the sign, the exponent and the leading
  // mantissa bits, so an assignment costs a few bitmap operations instead of
  // 152. Requires id indexed (not staged) under old_key: the positions where
  // the keys agree are not written.
  void replace(OrderedKey old_key, OrderedKey new_key, uint32_t id);
  // Whether id is indexed (flushed) under some key: bit position 0 holds
  // every indexed id in one of its two slices.
  bool contains(uint32_t id) const {
    return slices[0][0].bitmap().contains(id) || slices[0][1].bitmap().contains(id);
  }
  // Staged form of insert, for the bulk writer; invisible until flush().
  // The pairs are batched here, not in the slices' buffers, and a full batch
  // is moved into the slices position by position (see StagedBatch).
  void stage(OrderedKey key, uint32_t id);
  // Moves every staged id into the slices and releases the batch.
  void flush();

  // Ids whose key equals key.
  Bitmap get_eq(OrderedKey key) const;

  // Add to base every id of candidates whose key is >, >=, <, <= key. base is
  // not cleared, and ids outside candidates are never added; candidates may be
  // base itself. Each uses this thread's scratch bitmaps; InternalFailure if
  // they are already in use on this thread (the comparisons never nest) or the
  // thread's storage is gone.
  void get_gt_into_base(OrderedKey key, Bitmap& base, const Bitmap& candidates) const;
  void get_gte_into_base(OrderedKey key, Bitmap& base, const Bitmap& candidates) const;
  void get_lt_into_base(OrderedKey key, Bitmap& base, const Bitmap& candidates) const;
  void get_lte_into_base(OrderedKey key, Bitmap& base, const Bitmap& candidates) const;

  // No id indexed (staged ids count). Looks only at bit position 0, which
  // holds every id in one of its two slices.
  bool is_empty() const;
  // Intersects every slice with keep (reduction). Expects nothing staged.
  void retain(const Bitmap& keep);
  // Unites other's slices into this one's, slice by slice (index union).
  // Reads only other's bitmaps.
  void merge_from(const NumericalBitmap& other);
  // Approximate heap and inline bytes.
  size_t memory_bytes() const;

 private:
  // Staged (key, id) pairs. Moving a batch into the slices costs, per
  // position, one add_range (all ids consecutive and every key with the same
  // bit there: numbers of a narrow range agree on most of the 76 bits) or one
  // add_many of the whole batch (same bit, scattered ids) or a branch-free
  // split and two add_many calls (mixed bits). Per-slice buffers instead cost
  // 76 appends and 76 roaring insertions per id, and measured only 1.6 times
  // cheaper than direct insertion on 1M numbers 0..999.
  struct StagedBatch {
    static constexpr size_t kCapacity = 4096;
    uint64_t low[kCapacity];     // key bits 0..63
    uint16_t high[kCapacity];    // key bits 64..75
    uint32_t ids[kCapacity];
    uint32_t zeros[kCapacity];   // split scratch
    uint32_t ones[kCapacity];    // split scratch
    size_t count = 0;
  };
  void drain_staged();

  void compare_into(OrderedKey key, Bitmap& base, const Bitmap& candidates, bool greater,
                    bool or_equal) const;

  // Removals and replacements since the slices were last compacted. Written
  // id by id, a slice keeps the array and bitset containers it once needed;
  // once these writes pass an eighth of the ids held (and kMinCompactionWrites),
  // the slices are compacted (runs, spare capacity back). A compaction scans
  // the slices once (about 2 ns per id held), so it adds about 20 ns to each
  // write, and the slices of numbers reassigned to a few values come back to
  // about the size a fresh load gives them.
  void count_writes(uint64_t n);
  static constexpr uint64_t kMinCompactionWrites = 1 << 14;  // small attributes: not worth a pass
  uint64_t writes_ = 0;
  uint64_t next_compaction_ = kMinCompactionWrites;

  std::unique_ptr<StagedBatch> staged_;  // null unless stage() ran since the last flush()
};

}  // namespace quillon
