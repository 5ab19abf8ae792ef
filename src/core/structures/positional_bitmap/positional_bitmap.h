// PositionalBitmap: one attribute's strings indexed byte by byte, so that
// exact, prefix, suffix and substring matches are bitmap intersections and no
// stored string is ever compared as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/bitmap.h"
#include "core/structures/buffered_bitmap/buffered_bitmap.h"

namespace quillon {

// Layout. A row of chunks, one per byte position; the count is even. A string
// of n bytes (n >= 1) sits at chunks s .. s+n-1 with
//   s = placement(count, n) = count/2 - n/2 - 1      (integer halves)
// so strings are centred on the middle of the row: equal lengths start at the
// same chunk, a longer string at or before a shorter one. Every string starts
// before count/2 and ends at or before count-2.
//
// Growth. A string that does not fit (count/2 < n/2 + 1) grows the row to
// 2*(n/2) + 2 chunks, the smallest even count where s >= 0; expand_map adds
// the new chunks half in front and half behind, which moves every stored
// string by exactly the change of count/2, so no string is ever re-placed.
// (Growing only to n chunks would let an even-length string that sets the
// count start at a clamped s = 0, off by one from its placement after the
// next growth.) Examples: first 3 bytes -> 4 chunks, at 0..2; then 7 bytes ->
// 8 chunks, the 3-byte string now at 2..4, the 7-byte one at 0..6; first 2
// bytes -> 4 chunks, at 0..1.
//
// A chunk holds up to 258 buffered bitmaps: byte b (the ids with byte b at
// this position), `starts` (ids whose string begins here) and `ends` (ids
// whose string ends here). Starts and ends are kept apart so that a prefix
// query cannot take a string that merely ends at a candidate start position.
// Bitmaps are created on their first write and dropped when they become empty:
// a position of ASCII text touches a few dozen byte values, and an eager chunk
// would cost 258 roaring allocations (about 20 KiB) even when empty.
//
// No lock of its own: the owning QueryMap's `strings` lock guards it (read
// for the queries, write for everything else). Queries read only the bitmaps,
// never the staging buffers; the bulk writer flushes before it releases the
// write lock. Allocation failure throws InternalFailure (from Bitmap).
class PositionalBitmap {
 public:
  using Slot = BufferedBitmap<32>;

  PositionalBitmap() = default;
  PositionalBitmap(PositionalBitmap&&) noexcept = default;
  PositionalBitmap& operator=(PositionalBitmap&&) noexcept = default;

  // First chunk of a string of n bytes in a row of count chunks; empty when
  // such a string cannot sit in this row (n = 0, or count/2 < n/2 + 1). The
  // one rule shared by insertion, staging, removal and every query.
  static std::optional<size_t> placement(size_t count, size_t n);

  // Direct adds of id at the string's placement, growing the row first if the
  // string does not fit. The empty string is not indexed.
  void insert(std::string_view bytes, uint32_t id);
  // Removes id from every bitmap the string covers. A string that cannot sit
  // in the row was never stored: nothing happens.
  void remove(std::string_view bytes, uint32_t id);
  // remove(old_bytes, id) then insert(new_bytes, id). Strings of one length
  // share their placement, starts and ends, so for those only the positions
  // whose byte differs are written (an edit of a fixed-width code touches one
  // or two positions instead of all n + 2 bitmaps, twice). Requires id stored
  // under old_bytes.
  void replace(std::string_view old_bytes, std::string_view new_bytes, uint32_t id);
  // Staged form of insert, for the bulk writer; invisible until flush().
  void stage(std::string_view bytes, uint32_t id);
  void flush();

  size_t chunk_count() const { return chunks_.size(); }
  // Grows the row to needed rounded up to even, half of the new chunks in
  // front; does nothing when the row is already that long.
  void expand_map(size_t needed);

  // No string indexed (staged ones count).
  bool is_empty() const;
  // Intersects every bitmap with keep (reduction).
  void retain(const Bitmap& keep);
  // Unites other's strings into this row, so that this row's queries find
  // them: grows to at least other's count, then other's chunk i joins chunk
  // i + (count - other count)/2. Reads only other's bitmaps.
  void merge_from(const PositionalBitmap& other);

  // The string predicates; byte-exact and case-sensitive. Each returns a new
  // bitmap. The empty needle gives all_ids() for prefix, suffix and contains
  // and nothing for exact (what "" means is the caller's decision).
  Bitmap exact_ids(std::string_view needle) const;
  Bitmap prefix_ids(std::string_view needle) const;
  // The ids held by the sets prefix_ids(needle) would intersect, summed
  // (each start position's byte sets and its starts): what its cost
  // follows, told without intersecting. O(positions x needle) lookups.
  uint64_t prefix_terms(std::string_view needle) const;
  Bitmap suffix_ids(std::string_view needle) const;
  Bitmap contains_ids(std::string_view needle) const;
  // Every id with a non-empty string.
  Bitmap all_ids() const;

  // Approximate bytes held.
  size_t memory_bytes() const;
  // Number of bitmaps allocated over all chunks.
  size_t slot_count() const;

  // The bitmaps of one position (an empty bitmap for one never written).
  // InternalFailure for a chunk index at or beyond the count.
  const Bitmap& byte_ids(size_t chunk, uint8_t byte) const;
  const Bitmap& starts_at(size_t chunk) const;
  const Bitmap& ends_at(size_t chunk) const;

 private:
  // Sparse map from slot number (0..255 a byte value, then starts, ends) to
  // its buffered bitmap: a presence mask plus the present slots in slot
  // order, found by rank (popcount of the mask below the slot). 64 bytes
  // plus 24 per present slot.
  class Chunk {
   public:
    static constexpr unsigned kStarts = 256;
    static constexpr unsigned kEnds = 257;
    static constexpr unsigned kSlots = 258;

    const Slot* find(unsigned slot) const;
    // The slot, created empty if absent. Invalidates pointers to other slots.
    Slot& get(unsigned slot);
    // Removes id from the slot; drops the slot if that leaves it empty.
    void remove(unsigned slot, uint32_t id);
    void flush();
    void retain(const Bitmap& keep);
    void merge_from(const Chunk& other);
    // Every slot stored as runs where it has them, spare capacity back.
    void compact();
    size_t slot_count() const { return slots_.size(); }
    size_t memory_bytes() const;

   private:
    bool present(unsigned slot) const { return (mask_[slot >> 6] >> (slot & 63)) & 1; }
    size_t rank(unsigned slot) const;

    uint64_t mask_[(kSlots + 63) / 64] = {};
    std::vector<Slot> slots_;  // present slots, in slot order
  };

  // Slot of a chunk for a query: null when absent or empty.
  const Bitmap* at(size_t chunk, unsigned slot) const;
  const Bitmap& slot_or_empty(size_t chunk, unsigned slot) const;
  // Calls f(terms) for each position a string holding the prefix `needle`
  // can start at where every set it needs exists: the position's starts,
  // then the set of each of the needle's bytes (prefix_ids and prefix_terms;
  // defined beside them).
  template <typename F>
  void for_each_prefix_start(std::string_view needle, F&& f) const;
  // Placement of a string of n bytes, growing the row when it does not fit.
  size_t place(size_t n);
  template <typename Add>
  void write(std::string_view bytes, Add&& add);
  // Removals and replacements since the slots were last compacted: once
  // they pass an eighth of the strings held (and kMinCompactionWrites),
  // every slot is compacted, so slots written id by id give back what the
  // ids that left them needed; a pass over the row per eighth of the
  // strings written keeps the cost per write constant.
  void count_writes();
  static constexpr uint64_t kMinCompactionWrites = 1 << 14;  // small attributes: not worth a pass
  uint64_t writes_ = 0;
  uint64_t next_compaction_ = kMinCompactionWrites;

  std::vector<Chunk> chunks_;
};

}  // namespace quillon
