// M2MU32: a many-to-many relation between 32-bit ids, stored as exact pairs.
// In the engine the parent is an object (a holder) and the child an Indexable
// object held in one of its attributes; nested-path queries climb from
// children to parents, reductions descend from parents to children.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/hash.h"
#include "core/structures/hybrid_set/hybrid_set.h"

namespace quillon {

// A set of (parent, child) pairs. Every answer is exact: it holds only ids of
// pairs that were added and not removed since. Adding a pair twice keeps one
// pair; removing it once removes it.
//
// Representation: two maps, parent -> children and child -> parents, each
// value a HybridSet. An entry exists exactly while its set is non-empty, so
// "is this id present on a side" is a map lookup.
//
// Memory: a map slot is 32 bytes (4-byte key + 24-byte set, 8-aligned) plus
// a control byte, at a load between 0.44 and 0.875 (absl doubles at 7/8), so
// an entry costs 38-75 bytes. Ids with 1 to 3 partners (the common case: one
// holder per child) cost nothing more; ids with 4 or more hold a roaring
// bitmap, about 2 bytes per partner plus ~100 bytes per id. Measured with
// 10^6 pairs: 138 bytes per pair at one child per parent (two entries per
// pair), 87-90 at 3 to 10 children per parent, 72 at 1000 children per
// parent (there the child side's one entry per child dominates; the parent
// side's bitmaps cost ~2 bytes per pair).
//
// No lock inside: the owning engine guards it with an RwLock (read for the
// lookups, write for add/remove/merge_from).
class M2MU32 {
 public:
  M2MU32() = default;

  // Records the pair; no-op if already recorded. O(1) expected.
  void add(uint32_t parent, uint32_t child);
  // Records (parent, child) for every parent, looking the child up once.
  void add_parents(std::span<const uint32_t> parents, uint32_t child);
  // Forgets the pair; no-op if absent. An id with no partner left is dropped
  // from its side.
  void remove(uint32_t parent, uint32_t child);
  bool contains(uint32_t parent, uint32_t child) const;

  // The ids related to one id (new bitmaps; empty for an unknown id).
  Bitmap children_of(uint32_t parent) const;
  Bitmap parents_of(uint32_t child) const;

  // The union of the related ids of every id in the input. Walks whichever is
  // smaller, the input or the side's map; array-held ids go to the result in
  // batches of up to 1024 through one add-many each. A child with one parent
  // is read from `sole_` (below), not from the map.
  Bitmap parents_of_many(const Bitmap& children) const;
  Bitmap children_of_many(const Bitmap& parents) const;

  // Whether the id has at least one partner on that side.
  bool has_parents(uint32_t child) const { return parents_.contains(child); }
  bool has_children(uint32_t parent) const { return children_.contains(parent); }

  // Adds every pair of `other` (a union of relations). Merging a relation into
  // itself changes nothing.
  void merge_from(const M2MU32& other);

  // Forgets every pair whose parent is not in `keep` (in-place reduction).
  void retain_parents(const Bitmap& keep);

  bool empty() const { return pairs_ == 0; }
  // Heap bytes of both sides: the slot arrays at capacity and every set's own.
  size_t memory_bytes() const {
    return side_bytes(children_) + side_bytes(parents_) +
           (sole_.capacity() ? malloc_block_bytes(sole_.capacity() * (sizeof(SolePages::value_type) + 1) + 16) : 0) +
           sole_.size() * malloc_block_bytes(kSolePage * sizeof(uint32_t));
  }
  size_t pair_count() const { return pairs_; }

 private:
  using Side = absl::flat_hash_map<uint32_t, HybridSet, IdHash>;

  static size_t side_bytes(const Side& side) {
    size_t n = side.capacity() ? malloc_block_bytes(side.capacity() * (sizeof(Side::value_type) + 1) + 16) : 0;
    for (const auto& [key, set] : side) n += set.heap_bytes();
    return n;
  }
  static Bitmap related(const Side& side, uint32_t key);
  static Bitmap related_many(const Side& side, const Bitmap& keys);
  // Removes `value` from the set of `key`, erasing the entry when it empties.
  static void unlink(Side& side, uint32_t key, uint32_t value);

  // Records in sole_ whether `child` has exactly one parent, after its set
  // in parents_ changed.
  void refresh_sole(uint32_t child);

  Side children_;  // parent -> its children
  Side parents_;   // child -> its parents
  // The parent + 1 of children with one parent, 0 for any other id, in
  // pages of kSolePage ids (page number -> page). A nested path maps the
  // answer of its deepest engine to holders child by child, in id order:
  // read here (the page of the previous child, mostly) a child costs a few
  // ns, where a probe of parents_ (1,000,000 children: a 32 MiB table, a
  // cache miss each) cost about 40 ns. Only a hint: a child whose entry is
  // 0 is looked up in parents_. So a page is made only while the pages stay
  // within one per kSoleDensity children (4 KiB for at least 64 children,
  // at most 64 bytes a child), and scattered ids cost nothing here.
  static constexpr size_t kSolePage = 1024;
  static constexpr size_t kSoleDensity = 64;
  using SolePages = absl::flat_hash_map<uint32_t, std::unique_ptr<uint32_t[]>, IdHash>;
  SolePages sole_;
  size_t pairs_ = 0;
};

}  // namespace quillon
