// ElementTable: the synthetic element ids of one attribute. Every element of
// a list, tuple or set value is indexed under an id of its own; the table
// maps each such id back to its holder (the object, or the element id of an
// enclosing container) and keeps every holder's elements with their values,
// so removal needs neither the GIL nor the container, which may have been
// changed in place since.
//
// Memory is per element: 4 bytes in the id set, ~10 in the holder map and 56
// in the holder's list (one heap block per holder). A single map from id to
// (holder, value) costs ~130 bytes per element once its slots are sized for
// growth, which is most of an object's footprint when it holds a short list.
// Not thread-safe: the owning QueryMap guards it with its `elements` lock.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/hash.h"
#include "engine/value.h"

namespace quillon {

// The elements of a list, tuple or set value, read with the GIL held and
// indexed without it. A nested container carries its own elements.
struct Element {
  PyValue value;
  std::vector<Element> inner;
};

// The containers of many holders, expanded into one flat list (bulk
// loading): holder k owns elements [end(k-1), end(k)). One allocation for
// a whole step instead of one per container.
class ExpandedContainers {
 public:
  // Elements for the next holder are appended to elements() first.
  std::vector<Element>& elements() { return elements_; }
  const std::vector<Element>& elements() const { return elements_; }
  void close_holder(uint32_t holder) {
    holders_.push_back(holder);
    ends_.push_back(static_cast<uint32_t>(elements_.size()));
  }
  size_t holders() const { return holders_.size(); }
  uint32_t holder(size_t k) const { return holders_[k]; }
  std::span<const Element> of(size_t k) const {
    size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::span<const Element>(elements_).subspan(begin, ends_[k] - begin);
  }
  bool empty() const { return holders_.empty(); }
  void clear() {
    holders_.clear();
    ends_.clear();
    elements_.clear();
  }

 private:
  std::vector<uint32_t> holders_;
  std::vector<uint32_t> ends_;
  std::vector<Element> elements_;
};

class ElementTable {
 public:
  ElementTable() = default;
  ElementTable(const ElementTable&) = delete;
  ElementTable& operator=(const ElementTable&) = delete;
  // The element ids still held go back to the allocator: nothing else refers
  // to them once the table (its attribute's index) is gone.
  ~ElementTable();

  struct Entry {
    uint32_t eid;
    PyValue value;
  };

  // The elements of one holder: a count and the entries, in one allocation.
  class List {
   public:
    List() = default;
    // `previous`'s entries (moved out) followed by one per eid/element pair.
    List(List&& previous, std::span<const uint32_t> eids, std::span<const Element> elements);
    List(List&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    List& operator=(List&& other) noexcept;
    ~List() { release(); }

    size_t size() const { return block_ ? *reinterpret_cast<const uint32_t*>(block_) : 0; }
    std::span<Entry> entries() { return {first(), size()}; }
    std::span<const Entry> entries() const { return {first(), size()}; }

   private:
    // The block: the count, padded to the entries' alignment, then the entries.
    static constexpr size_t kHeader = alignof(Entry) > sizeof(uint32_t) ? alignof(Entry) : sizeof(uint32_t);
    Entry* first() const {
      return block_ ? std::launder(reinterpret_cast<Entry*>(block_ + kHeader)) : nullptr;
    }
    void release();
    std::byte* block_ = nullptr;
  };

  // Records `eids[i]` as the id of `elements[i]` under `holder`. The
  // holder's earlier elements, if any, are kept.
  void add(uint32_t holder, std::span<const uint32_t> eids, std::span<const Element> elements);

  // add() for many holders (bulk loading): `eids` holds their ids in order,
  // and the maps are sized once. Holders without elements are skipped.
  void add_many(const ExpandedContainers& containers, std::span<const uint32_t> eids);

  // Removes and returns every element of `holder` (none: an empty list).
  List take(uint32_t holder);

  bool empty() const { return ids_.empty(); }

  // Every element id in the table.
  const Bitmap& ids() const { return ids_; }

  // The elements of `holder` (none: empty). Valid until the table changes.
  std::span<const Entry> elements_of(uint32_t holder) const {
    auto it = by_holder_.find(holder);
    return it == by_holder_.end() ? std::span<const Entry>() : it->second.entries();
  }

  // The direct holder of element `eid`, or false when it is not recorded.
  bool holder_of(uint32_t eid, uint32_t& holder) const;

  // The element ids whose outermost holder (following nested containers up
  // to the object) is in `keep`.
  Bitmap kept(const Bitmap& keep) const;

  // Keeps only the elements in `kept` (see kept()); the ids of the others are
  // appended to `freed` for the caller to hand back once no structure holds them.
  void retain(const Bitmap& kept, std::vector<uint32_t>& freed);

 private:
  // Records holder and list entries for `eids` (already in ids_).
  void link(uint32_t holder, std::span<const uint32_t> eids, std::span<const Element> elements);

  Bitmap ids_;
  absl::flat_hash_map<uint32_t, uint32_t, IdHash> holder_;
  absl::flat_hash_map<uint32_t, List, IdHash> by_holder_;
};

}  // namespace quillon
