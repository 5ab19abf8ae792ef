// StoredItem: one slot of an engine's item table. An empty slot (no handles)
// holds no object: it is never a member's, and views skip it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/indexable_state.h"
#include "py/py_ref.h"

namespace quillon {

struct StoredItem {
  StoredItem() = default;
  explicit StoredItem(SharedPy handle) : python_handle(std::move(handle)), object(python_handle.get()) {}

  SharedPy python_handle;  // the strong reference collect hands out; keeps the object's state alive
  // python_handle's object, kept in the slot itself: collect then touches the
  // slot and the object, not the handle's box in between (one cache miss
  // fewer per listed object, about a third of collect's time).
  PyObject* object = nullptr;

  bool is_placeholder() const { return object == nullptr; }
  // The object's maps (inside the object); valid while a handle to it is held.
  IndexableState* owned_handle() const { return state_of(object); }
};

// Slot i holds the object whose id is i. Paged: ids are global, so a nested
// engine holding one object with a large id must not pay for every smaller
// id: the page list starts at the page of the smallest id stored (grown at
// the front by doubling when a smaller one comes), and a page of 32 slots
// (800 bytes) is created on first use. Lookup stays two array indexings.
// An engine holding a few objects costs a page or two, a dense one 8 bytes
// of page list per 32 objects. Until a second object comes, the one object
// is kept in the table itself, with no page (each level of a chain of nested
// objects is an engine holding one object: a page and its list cost 576
// bytes).
//
// Removal epochs. Views keep ids, not objects, and share this table; once a
// slot is emptied (an in-place reduction) its id may be freed and handed to
// another object that a later insertion stores in the same slot. So the
// table counts its removals (the epoch, bumped by every remove()) and each
// slot remembers the epoch at which it was last filled from empty; a view
// records the epoch at which it was made. An id counts for the view only if
// its slot is filled and was filled at or before the view's epoch: a slot
// emptied since holds nothing or another object. While the table's epoch
// still equals the view's, nothing was removed and nothing is checked.
// Cost: slots filled before the first removal are at epoch 0 and need no
// record; a page gets its 32 epochs (256 bytes, 8 a slot) only when one of
// its slots is filled after a removal. Epochs are 64-bit: they never wrap.
class ItemTable {
 public:
  static constexpr unsigned kPageBits = 5;
  static constexpr size_t kPageSize = size_t{1} << kPageBits;

  // The slot of `id`, or null when nothing was ever stored near it.
  const StoredItem* find(uint32_t id) const {
    if (pages_.empty()) return !lone_.is_placeholder() && id == lone_id_ ? &lone_ : nullptr;
    const Page* p = page_of(id);
    return p ? &p->slots[id & (kPageSize - 1)] : nullptr;
  }

  // Stores `item` in the slot of `id`, creating its page. A slot that was
  // empty records the current epoch; a filled one (the same object stored
  // again: an object keeps its id while a slot holds it) keeps its epoch.
  void store(uint32_t id, StoredItem item) {
    if (pages_.empty()) {
      if (lone_.is_placeholder()) {
        lone_id_ = id;
        lone_at_ = epoch_;
        lone_ = std::move(item);
        return;
      }
      if (lone_id_ == id) {
        lone_ = std::move(item);
        return;
      }
      spill_lone();
    }
    std::unique_ptr<Page>& entry = page_entry(id >> kPageBits);
    if (!entry) entry = std::make_unique<Page>();
    Page& p = *entry;
    const size_t at = id & (kPageSize - 1);
    if (p.slots[at].is_placeholder()) {
      ++p.filled;
      if (epoch_ > 0) {
        if (!p.filled_at) p.filled_at = std::make_unique<std::array<uint64_t, kPageSize>>();
        (*p.filled_at)[at] = epoch_;
      }
    }
    p.slots[at] = std::move(item);
  }

  // Empties the slot of every id in `ids` (releasing the objects) and starts
  // a new epoch, so views made before no longer count those slots. A page
  // left with no filled slot is freed: an emptied slot and a missing page
  // answer alike.
  template <typename Ids>
  void remove(const Ids& ids) {
    ++epoch_;
    if (pages_.empty()) {
      if (!lone_.is_placeholder()) ids.for_each([&](uint32_t id) {
          if (id == lone_id_) lone_ = StoredItem{};
        });
      return;
    }
    ids.for_each([&](uint32_t id) {
      const size_t page = id >> kPageBits;
      if (page < base_ || page - base_ >= pages_.size() || !pages_[page - base_]) return;
      Page& p = *pages_[page - base_];
      StoredItem& slot = p.slots[id & (kPageSize - 1)];
      if (slot.is_placeholder()) return;
      slot = StoredItem{};
      if (--p.filled == 0) pages_[page - base_].reset();
    });
  }

  // f(PyObject*) for the object of every filled slot, in id order, until f
  // returns non-zero; returns that value, or 0 (a tp_traverse's visit).
  template <typename F>
  int for_each_object(F&& f) const {
    if (!lone_.is_placeholder()) return f(lone_.object);
    for (const auto& page : pages_) {
      if (!page) continue;
      for (const StoredItem& slot : page->slots)
        if (!slot.is_placeholder())
          if (int r = f(slot.object)) return r;
    }
    return 0;
  }

  // Removals so far.
  uint64_t epoch() const { return epoch_; }

  // Heap bytes: the page list and every page (with its epochs, if any).
  size_t memory_bytes() const {
    size_t n = pages_.capacity() ? malloc_block_bytes(pages_.capacity() * sizeof(pages_[0])) : 0;
    for (const auto& p : pages_) {
      if (!p) continue;
      n += malloc_block_bytes(sizeof(Page));
      if (p->filled_at) n += malloc_block_bytes(sizeof(*p->filled_at));
    }
    return n;
  }

  // Whether the slot of `id` holds the object it held at `epoch` (filled,
  // and not emptied since): the test for ids of a view made at `epoch`.
  bool held_since(uint32_t id, uint64_t epoch) const {
    if (pages_.empty()) return !lone_.is_placeholder() && id == lone_id_ && lone_at_ <= epoch;
    const Page* found = page_of(id);
    if (found == nullptr) return false;
    const Page& p = *found;
    const size_t at = id & (kPageSize - 1);
    if (p.slots[at].is_placeholder()) return false;
    return !p.filled_at || (*p.filled_at)[at] <= epoch;
  }

 private:
  struct Page {
    std::array<StoredItem, kPageSize> slots;
    uint16_t filled = 0;  // slots holding an object
    std::unique_ptr<std::array<uint64_t, kPageSize>> filled_at;  // null: every slot at epoch 0
  };
  const Page* page_of(uint32_t id) const {
    const size_t page = id >> kPageBits;
    if (page < base_ || page - base_ >= pages_.size()) return nullptr;
    return pages_[page - base_].get();
  }
  // The list's entry for `page`, the list grown to reach it.
  std::unique_ptr<Page>& page_entry(size_t page) {
    if (pages_.empty()) {
      base_ = page;
    } else if (page < base_) {
      // At least double at the front, so ids arriving in falling order cost
      // O(1) each, amortised.
      const size_t grow = std::max(base_ - page, pages_.size());
      const size_t new_base = base_ > grow ? base_ - grow : 0;
      std::vector<std::unique_ptr<Page>> grown(base_ - new_base + pages_.size());
      std::move(pages_.begin(), pages_.end(), grown.begin() + static_cast<ptrdiff_t>(base_ - new_base));
      pages_ = std::move(grown);
      base_ = new_base;
    }
    if (page - base_ >= pages_.size()) pages_.resize(page - base_ + 1);
    return pages_[page - base_];
  }

  // The lone object goes to its page, keeping the epoch it was stored at.
  void spill_lone() {
    const uint32_t id = lone_id_;
    std::unique_ptr<Page>& entry = page_entry(id >> kPageBits);
    entry = std::make_unique<Page>();
    const size_t at = id & (kPageSize - 1);
    if (lone_at_ > 0) {
      entry->filled_at = std::make_unique<std::array<uint64_t, kPageSize>>();
      (*entry->filled_at)[at] = lone_at_;
    }
    entry->slots[at] = std::exchange(lone_, StoredItem{});
    entry->filled = 1;
  }

  // The only object while no page exists (placeholder: none); once the table
  // has pages, every object is in them and this stays empty.
  StoredItem lone_;
  uint32_t lone_id_ = 0;
  uint64_t lone_at_ = 0;  // the epoch at which it was stored
  std::vector<std::unique_ptr<Page>> pages_;  // pages_[i] holds page base_ + i
  size_t base_ = 0;
  uint64_t epoch_ = 0;
};

}  // namespace quillon
