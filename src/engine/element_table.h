// ElementTable: the synthetic element ids of one attribute. Every element of
// a list, tuple or set value is indexed under an id of its own; the table
// maps each such id back to its holder (the object, or the element id of an
// enclosing container) and keeps every holder's element ids beside the
// snapshot of the values they index (ElementSnapshot, shared with the
// attribute value, not copied), so removal needs neither the GIL nor the
// container, which may have been changed in place since.
//
// Memory per element: up to 4 bytes in the id set, 4 in the holder map
// (DenseIdMap: a page slot; about 15 for ids scattered among others) and,
// past two elements, 4 in the holder's id block; the values are the
// snapshot's, which the attribute map holds anyway. Per holder: a 16-byte
// slot in the list map (the snapshot handle and up to two ids inline: most
// lists held by objects are short, and a separate block costs 32 bytes of
// heap however small; about 40 bytes for scattered holders). A single hash
// map from id to (holder, value) cost ~130 bytes per element once its slots
// were sized for growth, most of an object's footprint when it holds a
// short list.
// Not thread-safe: the owning QueryMap guards it with its `elements` lock.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/hash.h"
#include "core/structures/dense_id_map/dense_id_map.h"
#include "engine/value.h"

namespace quillon {

// A holder and its container value (bulk loading): the value is a PyValue of
// kind Iterable that outlives the call.
using ContainerRow = std::pair<uint32_t, const PyValue*>;

class ElementTable {
 private:
  struct NoHolder {
    bool operator()(uint32_t holder) const { return holder == 0; }  // id 0 is never handed out
  };

 public:
  ElementTable() = default;
  ElementTable(const ElementTable&) = delete;
  ElementTable& operator=(const ElementTable&) = delete;
  // The element ids still held go back to the allocator: nothing else refers
  // to them once the table (its attribute's index) is gone.
  ~ElementTable();

  // The elements of one holder: their snapshot and their ids (eids()[i] is
  // the id of values()[i]); up to kInline ids sit in the list itself, more in
  // a block of their own. The snapshot's size is the number of ids.
  class List {
   public:
    static constexpr size_t kInline = 2;

    List() = default;
    List(const ElementSnapshot& elements, std::span<const uint32_t> eids);
    List(List&& other) noexcept : snapshot_(std::move(other.snapshot_)), ids_(other.ids_) {}
    List& operator=(List&& other) noexcept;
    ~List() { release(); }

    size_t size() const { return snapshot_.size(); }
    const ElementSnapshot& snapshot() const { return snapshot_; }
    // The same ids now index `elements`, of the same count.
    void set_snapshot(const ElementSnapshot& elements) {
      assert(elements.size() == size());
      snapshot_ = elements;
    }
    std::span<const AttrValue> values() const { return snapshot_.elements(); }
    std::span<const uint32_t> eids() const { return {size() <= kInline ? ids_.inline_ids : ids_.block, size()}; }
    // Heap bytes of the id block (none for kInline ids or fewer).
    size_t heap_bytes() const { return size() > kInline ? malloc_block_bytes(size() * sizeof(uint32_t)) : 0; }

   private:
    void release();
    ElementSnapshot snapshot_;  // a moved-from list holds none, so it frees no block
    union Ids {
      uint32_t inline_ids[kInline];
      uint32_t* block;
    } ids_{};
  };

  // Records `eids[i]` as the id of `elements[i]` under `holder`, which has
  // no elements here yet (a re-indexed holder's old elements are taken first).
  void add(uint32_t holder, std::span<const uint32_t> eids, const ElementSnapshot& elements);

  // add() for many holders (bulk loading): `eids` holds the ids of their
  // elements in row order, and the maps are sized once. Holders without
  // elements are skipped.
  void add_many(std::span<const ContainerRow> rows, std::span<const uint32_t> eids);

  // Removes and returns every element of `holder` (none: an empty list).
  List take(uint32_t holder);

  // When `holder`'s elements are the snapshot `from`, records `to` (of the
  // same count) in its place under the same ids, copies those ids to
  // `eids` and returns true; the caller moves each element's value. False,
  // with nothing changed, otherwise.
  bool swap_snapshot(uint32_t holder, const ElementSnapshot& from, const ElementSnapshot& to,
                     absl::InlinedVector<uint32_t, 4>& eids);

  bool empty() const { return ids_.empty(); }

  // Heap bytes: the id set, both maps at capacity and every holder's block
  // (the snapshot it points to is the attribute value's, not counted here).
  size_t memory_bytes() const;

  // Every element id in the table.
  const Bitmap& ids() const { return ids_; }

  // The elements of `holder` (null: none). Valid until the table changes.
  const List* elements_of(uint32_t holder) const { return by_holder_.find(holder); }

  // The direct holder of element `eid`, or false when it is not recorded.
  bool holder_of(uint32_t eid, uint32_t& holder) const;
  // holder_of() for many ids in ascending order (a question's element ids
  // mapped to their holders): the holder map's last page is kept between
  // them. Valid while the table does not change.
  class HolderReader {
   public:
    explicit HolderReader(const ElementTable& table) : reader_(table.holder_) {}
    bool holder_of(uint32_t eid, uint32_t& holder) {
      const uint32_t* found = reader_.find(eid);
      if (found == nullptr) return false;
      holder = *found;
      return true;
    }

   private:
    DenseIdMap<uint32_t, NoHolder>::Reader reader_;
  };

  // The element ids whose outermost holder (following nested containers up
  // to the object) is in `keep`.
  Bitmap kept(const Bitmap& keep) const;

  // Keeps only the elements in `kept` (see kept()); the ids of the others are
  // appended to `freed` for the caller to hand back once no structure holds them.
  void retain(const Bitmap& kept, std::vector<uint32_t>& freed);

 private:
  // Gives memory back once the maps hold far fewer entries than their slots.
  void shrink_if_sparse();
  // Records holder and list entries for `eids` (already in ids_).
  void link(uint32_t holder, std::span<const uint32_t> eids, const ElementSnapshot& elements);

  struct NoElements {
    bool operator()(const List& list) const { return list.size() == 0; }
  };

  Bitmap ids_;
  DenseIdMap<uint32_t, NoHolder> holder_;  // element id -> its holder
  DenseIdMap<List, NoElements> by_holder_;  // holder -> its elements
};

}  // namespace quillon
