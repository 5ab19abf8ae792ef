// NumberOrder: the numbers of one attribute in key order, for the questions
// with few hits: equality on any number, and ranges walked from their lower
// bound in O(log n + hits). The bit slices (NumericalBitmap) stay the answer
// for broad ranges; a walk gives up once it passes the caller's limit.
#pragma once

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/hash.h"
#include "core/base/id_group.h"
#include "core/structures/hybrid_set/hybrid_set.h"
#include "core/structures/ordered_bitmap/ordered_bitmap.h"

namespace quillon {

// Two stores, by the kind of number:
//  - whole numbers (every int, and floats such as 3.0) often repeat: a hash
//    map from key to the ids holding exactly that number answers equality
//    with one probe (0.03 ms for 1,000 hits among 1,000,000 ids), and a
//    B-tree with one entry per distinct key gives their order (16 bytes per
//    distinct number, so 1M ints in 0..999 cost 1,000 entries). An entry
//    whose number one id holds carries that id, so a walk over mostly
//    distinct whole numbers needs no probe of the map (a cache miss each);
//  - fractional numbers are mostly distinct: a B-tree of (key, id) pairs,
//    packed as key << 32 | id (108 bits in 16 bytes), ordered by key, then id.
// Keys never include a NaN's (the caller keeps NaN apart, see number_key).
//
// No lock of its own: the owning QueryMap's `numbers` lock guards it (read
// for the queries, write for everything else). Staged pairs are invisible
// until flush(); the bulk writer flushes before it releases the write lock.
class NumberOrder {
 public:
  // Whether the key is that of a whole number (finite, no fraction).
  static bool is_whole(OrderedKey key);

  // Adds (removes) the pair; adding a held pair or removing an absent one
  // changes nothing.
  void insert(OrderedKey key, uint32_t id);
  void remove(OrderedKey key, uint32_t id);
  // Bulk form of insert: fractional pairs wait here until flush(), which
  // sorts them and inserts them in order, each insertion hinted by the last
  // (no descent from the root). Whole numbers go in directly.
  void stage(OrderedKey key, uint32_t id);
  void flush();
  // Keeps only the ids `keep` holds (reduction); rebuilds the B-trees, so
  // their nodes come out full. Expects nothing staged.
  void retain(const Bitmap& keep);

  // Ids whose key equals `key`.
  Bitmap get_eq(OrderedKey key) const;
  // Ids whose key is in [lo, hi] (none for lo > hi), or nothing once the
  // walk has cost more than `limit`: one unit per id, a few per distinct
  // whole number (a hash probe), one per kUnitedIdsPerUnit ids of a number
  // held by more than kUnitedFrom ids. The caller then asks the bit slices.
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
  // and one step per key, plus copying out the ids of a small set (a large
  // one is handed over as its bitmap). Defined in number_order_walk.cpp.
  bool walk(bool descending, absl::FunctionRef<bool(OrderedKey, const IdGroup&)> f) const;

  // Approximate heap bytes: the map at its capacity with its id sets, and the
  // B-trees' slots at the fullness they keep on average.
  size_t memory_bytes() const;

  // Number of (key, id) pairs held (staged ones not counted).
  size_t size() const { return size_; }

  // f(key, id) for every pair held (staged ones not included), in no
  // particular order.
  template <typename F>
  void for_each_pair(F&& f) const {
    for (const auto& [key, set] : whole_) set.for_each([&](uint32_t id) { f(key, id); });
    for (Pair p : fractional_) f(key_of(p), id_of(p));
  }

  // Cost of visiting a whole number held by several ids (a probe of the
  // map), in units of one id, besides one unit per id.
  static constexpr size_t kProbeCost = 4;
  // A walk copies the ids of a number held by at most this many ids into
  // the ids it sorts once; it unites larger sets as bitmaps (see collect).
  static constexpr uint64_t kUnitedFrom = 4096;
  // ...unless the walk meets at most this many such sets: a few bitmaps are
  // united faster than their ids are copied and sorted.
  static constexpr size_t kFewSets = 16;
  // Ids of such a set per unit of a walk's cost: uniting it as a bitmap
  // costs about 1 ns an id (two numbers held by 50,000 ids each among
  // 1,000,000: 0.05 ms), against about 13 ns a walked id.
  static constexpr uint64_t kUnitedIdsPerUnit = 8;

 private:
  struct KeyHash {
    size_t operator()(OrderedKey k) const {
      WordHasher h;
      h.add(static_cast<uint64_t>(k));
      h.add(static_cast<uint64_t>(k >> 64));
      return h.finish();
    }
  };
  using Pair = unsigned __int128;  // key << 32 | id
  static Pair pack(OrderedKey key, uint32_t id) { return (key << 32) | id; }
  static OrderedKey key_of(Pair p) { return p >> 32; }
  static uint32_t id_of(Pair p) { return static_cast<uint32_t>(p); }

  absl::flat_hash_map<OrderedKey, HybridSet, KeyHash> whole_;  // never an empty set
  // Whole entries: key << 33 | several << 32 | id, where `several` marks a
  // number more than one id holds (its ids are in whole_, `id` is 0) and
  // `id` is otherwise the one holder. Exactly the keys of whole_.
  static Pair whole_entry(OrderedKey key, const HybridSet& set);
  static OrderedKey whole_key_of(Pair e) { return e >> 33; }
  static bool is_several(Pair e) { return (e >> 32) & 1; }
  // Replaces the entry of `key` after its set went from one id to more or back.
  void reset_whole_entry(OrderedKey key, const HybridSet& set);

  absl::btree_set<Pair> whole_keys_;
  absl::btree_set<Pair> fractional_;
  std::vector<Pair> staged_;  // fractional pairs before flush()
  size_t size_ = 0;
};

}  // namespace quillon
