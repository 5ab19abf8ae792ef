// IdSlots: a map from 32-bit ids to non-zero 32-bit values, stored after how
// its ids spread: one plain array (extent) for each run of ids it holds
// densely, an open-addressing table for the others, and a lone entry inline.
// It is one side of M2MU32, where most ids have one partner and ids are
// dense-ish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"

namespace quillon {

// Ids are grouped in ranges of kRangeIds (1,024). An extent covers a run of
// whole ranges, and every id of its span lives in it (its value, or 0); every
// other id lives in the loose table. So a lookup is a search among the
// extents (most maps have none or one), then, only for an id outside them,
// one probe of the loose table.
//
// Memory: a range becomes part of an extent once the loose table holds 256 of
// its ids, where the 4 KiB of the range's values cost what their loose
// entries did (about 16 bytes each). So ids held at density d cost 4/d bytes
// each: 4 where dense (a relation loaded in id order), 16 at a quarter. An
// extent grows by an eighth of its span at a time (the copy of a growth is
// paid for by the ranges added since the previous one), so it carries at
// most an eighth spare. A loose entry is 8 bytes at a load of 3/8 to 3/4 (11
// to 21 bytes an entry), and one loose entry alone sits inline: a map of one
// entry owns no heap block at all.
//
// Why extents rather than one block per range: a walk over ascending ids
// (Reader) then reads one array front to back. Blocks of 4 KiB allocated
// apart (the other side of the relation gets its blocks in between) made a
// walk over every 100th of 1M ids twice as slow, each block a fresh miss that
// the prefetcher running along an array hides.
//
// Shrinking: an extent under an eighth full goes back to the loose table (at
// most 32 bytes an id before that); a loose table under an eighth full is
// rebuilt at most half full (at most 64 bytes an entry before that) and a
// table of one entry goes back inline. Each rebuild costs the table's size
// and is paid for by the insertions or removals since the previous one, so
// every operation is O(1) amortised. Promotion runs when the loose table
// grows: loose ids are counted by range and every range with 256 or more
// joins an extent.
//
// No lock inside: M2MU32's owner guards it. Reads (get, Reader, for_each)
// never write. A failed allocation (std::bad_alloc) leaves the map
// destructible but not usable: the engine poisons the lock it held.
class IdSlots {
 public:
  static constexpr uint32_t kRangeIds = 1024;
  // A range joins an extent at this many loose ids; an extent goes back to
  // the loose table once it holds fewer ids than its span / kSparseExtent.
  static constexpr uint32_t kPromote = 256;
  static constexpr uint32_t kSparseExtent = 8;

  IdSlots() : one_{0, 0} {}
  IdSlots(IdSlots&& other) noexcept;
  IdSlots& operator=(IdSlots&& other) noexcept;
  IdSlots(const IdSlots&) = delete;
  IdSlots& operator=(const IdSlots&) = delete;
  ~IdSlots() { free_table(); }

  // The value of `id`; 0 when absent.
  uint32_t get(uint32_t id) const {
    if (const Extent* e = find_extent(id)) return e->values[id - e->lo()];
    return loose_get(id);
  }
  // Sets the value of `id` (`value` != 0), inserting the id if absent.
  // Overwriting the value of a present id never allocates.
  void set(uint32_t id, uint32_t value);
  // Removes `id`; no-op when absent.
  void erase(uint32_t id);

  size_t size() const { return loose_ + in_extents_; }
  bool empty() const { return size() == 0; }

  // f(id, value) for every entry: the extents' in id order, then the loose
  // ones in no particular order. The map must not change meanwhile.
  template <typename F>
  void for_each(F&& f) const {
    for (const Extent& e : extents_) {
      const uint32_t base = e.lo();
      const size_t span = size_t{e.pages} * kRangeIds;
      for (size_t i = 0; i < span; ++i)
        if (const uint32_t v = e.values[i]) f(static_cast<uint32_t>(base + i), v);
    }
    if (bits_ == 0) {
      if (loose_ != 0) f(one_.id, one_.value);
      return;
    }
    const Entry* end = table_ + (size_t{1} << bits_);
    for (const Entry* e = table_; e != end; ++e)
      if (e->value != 0) f(e->id, e->value);
  }

  // Heap bytes: the extents, their list and the loose table, each block
  // rounded as malloc rounds it.
  size_t memory_bytes() const;

  // Reads ids given in ascending order (a walk over a bitmap): the extent, or
  // the gap between extents, of the previous id is kept, so an id inside it
  // costs two comparisons and an array read (or a loose probe in a gap).
  class Reader {
   public:
    explicit Reader(const IdSlots& slots) : slots_(slots) {}
    uint32_t get(uint32_t id) {
      if (id < lo_ || id >= hi_) locate(id);
      return values_ ? values_[id - lo_] : slots_.loose_get(id);
    }
    // out[i] = get(ids[i]) for n ids in ascending order: a run of ids inside
    // one extent is one tight loop of array reads.
    void get_many(const uint32_t* ids, size_t n, uint32_t* out) {
      for (size_t i = 0; i < n;) {
        if (ids[i] < lo_ || ids[i] >= hi_) locate(ids[i]);
        const uint32_t lo = lo_;
        const uint64_t hi = hi_;
        if (const uint32_t* values = values_) {
          for (; i < n && ids[i] < hi; ++i) out[i] = values[ids[i] - lo];
        } else {
          for (; i < n && ids[i] < hi; ++i) out[i] = slots_.loose_get(ids[i]);
        }
      }
    }

   private:
    void locate(uint32_t id);

    const IdSlots& slots_;
    uint32_t lo_ = 0;  // [lo_, hi_): the extent at values_, or a gap when null
    uint64_t hi_ = 0;
    const uint32_t* values_ = nullptr;
  };

 private:
  struct Entry {
    uint32_t id;
    uint32_t value;  // 0: a free slot of the loose table
  };
  struct Free {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  // The ids of ranges [first, first + pages), a value each (malloc'd, so it
  // can be grown with realloc).
  struct Extent {
    uint32_t first = 0;
    uint32_t pages = 0;
    size_t held = 0;  // non-zero values
    std::unique_ptr<uint32_t[], Free> values;

    uint32_t lo() const { return first * kRangeIds; }
    uint64_t hi() const { return (uint64_t{first} + pages) * kRangeIds; }
  };

  // The extent whose span holds `id`, or null.
  const Extent* find_extent(uint32_t id) const {
    if (extents_.empty()) return nullptr;
    return extents_.size() == 1 ? (id - extents_[0].lo() < uint64_t{extents_[0].pages} * kRangeIds ? &extents_[0]
                                                                                                      : nullptr)
                                : search_extent(id);
  }
  Extent* find_extent(uint32_t id) { return const_cast<Extent*>(std::as_const(*this).find_extent(id)); }
  const Extent* search_extent(uint32_t id) const;
  // Index of the first extent starting after range `range`.
  size_t extent_after(uint32_t range) const;

  // Home slot of `id` in a table of 2^bits_ slots (Fibonacci hashing: ids of
  // one range scatter, so a dense run does not form one long cluster).
  uint32_t home(uint32_t id) const { return (id * 0x9E3779B1u) >> (32 - bits_); }
  uint32_t loose_get(uint32_t id) const {
    if (bits_ == 0) return loose_ != 0 && one_.id == id ? one_.value : 0;
    const uint32_t mask = (uint32_t{1} << bits_) - 1;
    for (uint32_t i = home(id);; i = (i + 1) & mask) {
      const Entry& e = table_[i];
      if (e.value == 0) return 0;
      if (e.id == id) return e.value;
    }
  }
  // The slot holding `id`, or null.
  Entry* loose_find(uint32_t id);
  // Inserts or overwrites a loose entry; grows (and promotes) first if needed.
  void loose_set(uint32_t id, uint32_t value);
  // Removes a loose entry (backward-shift deletion); shrinks the table if sparse.
  void loose_erase(uint32_t id);
  // Puts an absent id into a table with room (no growth check).
  void table_insert(Entry e);
  // Brings the ranges holding kPromote or more loose ids into extents, then
  // rebuilds the table for what is left plus `extra` entries.
  void grow(size_t extra);
  // Makes range `range` part of an extent: the neighbour it adjoins grows (by
  // an eighth of its span, up to the next extent), or a new extent starts.
  void cover(uint32_t range);
  // Rebuilds the loose entries `entries` into a table sized for `expected`.
  void rebuild(const std::vector<Entry>& entries, size_t expected);
  std::vector<Entry> loose_entries() const;
  // Moves the ids of extent `index` back to the loose table and frees it.
  void demote(size_t index);
  void free_table() noexcept;

  // The loose entries: one inline while bits_ == 0 (present when loose_ == 1),
  // else a table of 2^bits_ slots (at least 4) at most three quarters full.
  union {
    Entry* table_;
    Entry one_;
  };
  uint32_t loose_ = 0;
  uint8_t bits_ = 0;
  size_t in_extents_ = 0;        // entries held in extents
  std::vector<Extent> extents_;  // ascending, disjoint spans
};

}  // namespace quillon
