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
#include "core/structures/m2m/id_slots.h"

namespace quillon {

// A set of (parent, child) pairs. Every answer is exact: it holds only ids of
// pairs that were added and not removed since. Adding a pair twice keeps one
// pair; removing it once removes it.
//
// Representation: two sides, parent -> children and child -> parents. Each
// side is an IdSlots (id -> slot) and, for the ids with several partners, a
// hash map of HybridSets. A slot is 0 for an id with no partner, partner + 1
// for an id with one partner (the common case: one holder per child, one
// child per holder), or kSeveral, whose partners are in the map. So "is this
// id present on a side" and "its one partner" are a slot read, and the map
// exists only while some id has several partners. (Ids 2^32 - 2 and 2^32 - 1
// have no partner + 1 form: as a lone partner they are kept in the map.)
//
// Memory: ids with one partner cost their slot, 4 bytes where the side's ids
// are dense (a relation loaded in id order: 8 bytes a pair, both sides),
// 11 to 21 where scattered (IdSlots), and a relation of one pair owns no heap
// block at all. An id with several partners adds a map slot of 32 bytes at a
// load of 0.44 to 0.875 and, from 4 partners, a roaring bitmap of about 2
// bytes a partner plus ~100 bytes.
//
// No lock inside: the owning engine guards it with an RwLock (read for the
// lookups, write for add/remove/merge_from).
class M2MU32 {
 public:
  M2MU32() = default;

  // Records the pair; no-op if already recorded. O(1) expected.
  void add(uint32_t parent, uint32_t child);
  // Records (parent, child) for every parent; once the child has several
  // parents its set is looked up once.
  void add_parents(std::span<const uint32_t> parents, uint32_t child);
  // Forgets the pair; no-op if absent. An id with no partner left is dropped
  // from its side.
  void remove(uint32_t parent, uint32_t child);
  bool contains(uint32_t parent, uint32_t child) const { return down_.contains(parent, child); }

  // The ids related to one id (new bitmaps; empty for an unknown id).
  Bitmap children_of(uint32_t parent) const { return down_.partners(parent); }
  Bitmap parents_of(uint32_t child) const { return up_.partners(child); }

  // The union of the related ids of every id in the input. Walks the input
  // in id order, 256 ids at a time, reading their slots along the array of
  // their run (a few ns an id; a probe of the loose table outside the runs),
  // unless the input is over 8 times the side, whose entries are then probed
  // in the input instead. Lone partners go to the result in batches of 1024
  // through one add-many each while they ascend, else sorted once at the end.
  Bitmap parents_of_many(const Bitmap& children) const { return up_.partners_of_many(children); }
  Bitmap children_of_many(const Bitmap& parents) const { return down_.partners_of_many(parents); }

  // Whether the id has at least one partner on that side.
  bool has_parents(uint32_t child) const { return up_.slots.get(child) != 0; }
  bool has_children(uint32_t parent) const { return down_.slots.get(parent) != 0; }

  // Adds every pair of `other` (a union of relations). Merging a relation into
  // itself changes nothing.
  void merge_from(const M2MU32& other);

  // Forgets every pair whose parent is not in `keep` (in-place reduction).
  void retain_parents(const Bitmap& keep);

  bool empty() const { return pairs_ == 0; }
  // Heap bytes of both sides: slots, maps at capacity and every set's own.
  size_t memory_bytes() const { return down_.memory_bytes() + up_.memory_bytes(); }
  size_t pair_count() const { return pairs_; }

 private:
  using Sets = absl::flat_hash_map<uint32_t, HybridSet, IdHash>;
  static constexpr uint32_t kSeveral = UINT32_MAX;

  // One side: each id's partners.
  struct Side {
    IdSlots slots;              // id -> 0, partner + 1 or kSeveral
    std::unique_ptr<Sets> sets;  // the partners of every kSeveral id; null when none

    // f(partner) for every partner of the id whose slot is `slot` (non-zero).
    template <typename F>
    void for_partners(uint32_t id, uint32_t slot, F&& f) const {
      if (slot != kSeveral) {
        f(slot - 1);
      } else {
        sets->find(id)->second.for_each(f);
      }
    }
    const HybridSet& set_of(uint32_t id) const { return sets->find(id)->second; }
    bool contains(uint32_t id, uint32_t partner) const;
    Bitmap partners(uint32_t id) const;
    Bitmap partners_of_many(const Bitmap& ids) const;
    // Records the pair on this side; false when it was there already.
    bool link(uint32_t id, uint32_t partner);
    // Forgets the pair on this side; false when it was not there.
    bool unlink(uint32_t id, uint32_t partner);
    // Forgets every pair of the id on this side.
    void drop(uint32_t id);
    size_t memory_bytes() const;
  };

  Side down_;  // parent -> its children
  Side up_;    // child -> its parents
  size_t pairs_ = 0;
};

}  // namespace quillon
