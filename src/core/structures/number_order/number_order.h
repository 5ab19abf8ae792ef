// NumberOrder: the numbers of one attribute in key order, for the questions
// with few hits: equality on any number, and ranges walked from their lower
// bound in O(log n + hits). The bit slices (NumericalBitmap) stay the answer
// for broad ranges; a walk gives up once it passes the caller's limit.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/id_group.h"
#include "core/structures/ordered_bitmap/ordered_bitmap.h"

namespace quillon {

// One sorted sequence of 16-byte entries, cut into blocks of at most
// kBlockEntries (a sorted array in pieces: a range is a binary search, then a
// scan of contiguous entries). An entry is the number's key (76 bits) above a
// kind and a payload:
//  - a pair: one id holding the number. A number held by at most kMaxPairs
//    ids has one pair per id, ordered by id: a distinct number costs its
//    entry alone, 16 bytes (blocks built by a bulk load or a reduction are
//    full; random inserts leave them about 85% full: 19 bytes a number);
//  - an id set: a number held by more ids has one entry pointing to its
//    ids, a sorted array (4 bytes an id, a quarter spare at most after
//    growth; header and array in one block) or, past kArrayMax ids, a
//    roaring bitmap (2 bytes an id or less at that size).
// A number is held one way or the other, never both. Sets go back to pairs
// at kMaxPairs - 1 ids (so a number moving between 3 and 4 ids does not
// convert each time), bitmaps to arrays at kArrayMax / 2; blocks, arrays and
// the block table are cut down as they empty, so memory follows what is
// held. Keys never include a NaN's (the caller keeps NaN apart, see
// number_key).
//
// No lock of its own: the owning QueryMap's `numbers` lock guards it (read
// for the queries, write for everything else). Staged pairs are invisible
// until flush(); the bulk writer flushes before it releases the write lock.
class NumberOrder {
 public:
  NumberOrder() = default;
  NumberOrder(NumberOrder&& other) noexcept;
  NumberOrder& operator=(NumberOrder&& other) noexcept;
  NumberOrder(const NumberOrder&) = delete;
  NumberOrder& operator=(const NumberOrder&) = delete;
  ~NumberOrder();

  // Whether the key is that of a whole number (finite, no fraction).
  static bool is_whole(OrderedKey key);

  // Adds (removes) the pair; adding a held pair or removing an absent one
  // changes nothing. O(log n) plus moving up to a block's entries (or a
  // set's ids).
  void insert(OrderedKey key, uint32_t id);
  void remove(OrderedKey key, uint32_t id);
  // Bulk form of insert: pairs wait here until flush(), which sorts them and
  // merges them in one pass over the entries (blocks come out full) when
  // they are many against what is held, else inserts them one by one.
  void stage(OrderedKey key, uint32_t id);
  void flush();
  // Keeps only the ids `keep` holds (reduction); rebuilds the blocks, so
  // they come out full. Expects nothing staged.
  void retain(const Bitmap& keep);

  // Ids whose key equals `key`. O(log n + its ids). With `within`, a set
  // held as a bitmap is cut to `within` when that is smaller, instead of
  // copied whole (a conjunction's running result against a broad value:
  // the cost follows the smaller side); other forms come whole.
  Bitmap get_eq(OrderedKey key, const Bitmap* within = nullptr) const;
  // How many ids hold `key`. O(log n).
  size_t count_eq(OrderedKey key) const;
  // Ids whose key is in [lo, hi] (none for lo > hi), or nothing once the
  // walk has cost more than `limit`: one unit per id, kProbeCost more per
  // number held as a set, one per kUnitedIdsPerUnit ids of a set of more
  // than kUnitedFrom ids. The caller then asks the bit slices.
  // With a `stretch` above the limit, a walk that reaches the limit projects
  // the hits of the whole range from its pace over the keys walked so far
  // (keys are linear in the value within one binary exponent) and goes on
  // when the projection is within `stretch`; it never passes `stretch`. So
  // a range the slices would answer slower is walked although its hits pass
  // the limit, and a range projected past the stretch costs only the limit.
  std::optional<Bitmap> collect(OrderedKey lo, OrderedKey hi, size_t limit, size_t stretch = 0) const;

  // Calls f(key, ids) for every distinct key held, ascending (descending
  // with `descending`), the ids of one key ascending either way; stops as
  // soon as f returns false, and then returns false. Costs O(log n) to start
  // and one step per key, plus copying out the ids of a number held as
  // pairs (a set's array or bitmap is handed over as it is). Defined in
  // number_order_walk.cpp.
  bool walk(bool descending, absl::FunctionRef<bool(OrderedKey, const IdGroup&)> f) const;

  // Heap bytes: the blocks and the block table at their capacity, each id
  // set (array block or bitmap) and the staging buffer, each allocation
  // rounded as malloc rounds it. O(entries).
  size_t memory_bytes() const;

  // Number of (key, id) pairs held (staged ones not counted).
  size_t size() const { return size_; }

  // f(key, id) for every pair held (staged ones not included), ascending
  // by key, then id.
  template <typename F>
  void for_each_pair(F&& f) const {
    for (const Block& b : blocks_)
      for (uint32_t i = 0; i < b.size; ++i) {
        const Entry e = b.data[i];
        const OrderedKey key = key_of(e);
        for_each_id(e, [&](uint32_t id) { f(key, id); });
      }
  }

  // Cost of visiting a number held as a set (a pointer followed to its
  // ids), in units of one id, besides one unit per id.
  static constexpr size_t kProbeCost = 4;
  // A walk copies the ids of a number held by at most this many ids into
  // the ids it sorts once (an array); it unites larger sets as bitmaps.
  static constexpr uint64_t kUnitedFrom = 4096;
  // Ids of such a set per unit of a walk's cost: uniting it as a bitmap
  // costs about 1 ns an id (two numbers held by 50,000 ids each among
  // 1,000,000: 0.05 ms), against about 13 ns a walked id.
  static constexpr uint64_t kUnitedIdsPerUnit = 8;
  // A number keeps one pair per id up to this many ids: 4 pairs cost 64
  // bytes, an entry and an array of 4 ids as much, and a walk reads pairs
  // with no pointer to follow.
  static constexpr size_t kMaxPairs = 3;
  // A set's ids move to a bitmap past this many (as many as one array
  // container of CRoaring holds; from there a bitmap is the smaller).
  static constexpr uint32_t kArrayMax = 4096;
  // Entries per block: inserting moves 2 KiB on average; the block table
  // costs 32 bytes per 256 entries.
  static constexpr uint32_t kBlockEntries = 256;

 private:
  // key << 52 | kind << 50 | payload: ordered by key first. A pair's
  // payload is its id; a set's is its address shifted right by 4 (blocks
  // from operator new are 16-byte aligned), which fits 50 bits for any
  // address below 2^54.
  using Entry = unsigned __int128;
  enum Kind : unsigned { kPair = 0, kArray = 1, kBitmap = 2 };
  static constexpr unsigned kKeyShift = 52;
  static constexpr unsigned kKindShift = 50;
  static constexpr uint64_t kPayloadMask = (uint64_t{1} << kKindShift) - 1;
  static Entry pair_entry(OrderedKey key, uint32_t id) { return key << kKeyShift | id; }
  static Entry set_entry(OrderedKey key, Kind kind, const void* p);
  static OrderedKey key_of(Entry e) { return e >> kKeyShift; }
  static Kind kind_of(Entry e) { return static_cast<Kind>((static_cast<uint64_t>(e) >> kKindShift) & 3); }
  static uint32_t id_of(Entry e) { return static_cast<uint32_t>(e); }
  // The first and last entry a key can have.
  static Entry first_of(OrderedKey key) { return key << kKeyShift; }
  static Entry last_of(OrderedKey key) { return key << kKeyShift | ((Entry{1} << kKeyShift) - 1); }

  // An array set: one block of [size, capacity, ids...], ids ascending.
  static uint32_t* array_of(Entry e) {
    return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(static_cast<uint64_t>(e) & kPayloadMask) << 4);
  }
  static Bitmap* bitmap_of(Entry e) {
    return reinterpret_cast<Bitmap*>(static_cast<uintptr_t>(static_cast<uint64_t>(e) & kPayloadMask) << 4);
  }
  static std::span<const uint32_t> array_ids(const uint32_t* a) { return {a + 2, a[0]}; }

  // Calls f(id) for each id of the entry, ascending.
  template <typename F>
  static void for_each_id(Entry e, F&& f) {
    switch (kind_of(e)) {
      case kPair: f(id_of(e)); break;
      case kArray:
        for (uint32_t id : array_ids(array_of(e))) f(id);
        break;
      default: bitmap_of(e)->for_each(f); break;
    }
  }
  // Number of ids of the entry.
  static size_t ids_in(Entry e);

  // A block of entries, ascending; `last` is data[size - 1] (never empty).
  struct Block {
    Entry* data;
    uint32_t size;
    uint32_t capacity;
    Entry last;
  };
  // A position: entry i of block b; b == blocks_.size() is the end.
  struct Pos {
    size_t b;
    uint32_t i;
  };
  Pos lower_bound(Entry x) const;
  Entry& at(Pos p) { return blocks_[p.b].data[p.i]; }
  void next(Pos& p) const {
    if (++p.i == blocks_[p.b].size) p = {p.b + 1, 0};
  }
  // Inserts x at p (where lower_bound(x) put it) and erases the entry at p.
  void insert_at(Pos p, Entry x);
  void erase_at(Pos p);
  static void resize_block(Block& b, uint32_t capacity);
  // The entries of several blocks in order: blocks_ gives way to a new
  // table built full, a whole block at a time (see Builder in the .cpp).
  class Builder;
  // Appends the entries of `key` holding `ids` (ascending, distinct): pairs,
  // an array or a bitmap by their count.
  static void emit(Builder& out, OrderedKey key, std::span<const uint32_t> ids);

  // Set helpers. A set entry's object is owned by the entry.
  static uint32_t* new_array(std::span<const uint32_t> ids, uint32_t capacity);
  static void free_set(Entry e);
  // Adds (removes) id in the set of entry e, which follows the set when it
  // moves or changes form (array and bitmap by their counts; going back to
  // pairs is the caller's); whether it was absent (present).
  static bool set_add(Entry& e, uint32_t id);
  static bool set_remove(Entry& e, uint32_t id);
  // Frees every block and set; leaves nothing held.
  void free_all();

  std::vector<Block> blocks_;
  std::vector<Entry> staged_;  // pair entries before flush()
  size_t size_ = 0;
};

}  // namespace quillon
