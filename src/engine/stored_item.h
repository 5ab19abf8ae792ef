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
// (528 bytes) is created on first use. Lookup stays two array indexings.
// An engine holding a few objects costs a page or two, a dense one 8 bytes
// of page list per 32 objects. Until a second object comes, the one object
// is kept in the table itself, with no page (each level of a chain of nested
// objects is an engine holding one object: a page and its list cost 576
// bytes).
//
// Arena. Listing an answer reads the slot of every id in it; pages
// allocated one by one lie wherever the heap had room, between the blocks a
// load allocated meanwhile, and listing 945 ids of 1M spent most of its time
// on their slots (24 us, where the same objects' counts took 2). A table of
// kArenaFrom pages or more keeps them in 2 MiB chunks of its own instead,
// advised to be backed by huge pages, one page after another as they are
// made (a load makes them in id order): 10 us. The chunks are given back when
// the pages in them fall to a quarter of their room (the live pages move to
// new chunks, in id order) and all at once below kArenaUntil pages (back to
// pages of their own). Only the table touches its pages, under its owner's
// lock; a slot pointer from find() is valid until the next store or remove.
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
  static constexpr size_t kArenaFrom = 2048;  // pages (64k ids) from which they sit in the arena
  static constexpr size_t kArenaUntil = 512;  // pages below which they leave it

  ItemTable() = default;
  ItemTable(const ItemTable&) = delete;
  ItemTable& operator=(const ItemTable&) = delete;
  ~ItemTable();

  // The slot of `id`, or null when nothing was ever stored near it.
  const StoredItem* find(uint32_t id) const {
    if (pages_.empty()) return !lone_.is_placeholder() && id == lone_id_ ? &lone_ : nullptr;
    const Page* p = page_of(id);
    return p ? &p->slots[id & (kPageSize - 1)] : nullptr;
  }

  // Stores `item` in the slot of `id`, creating its page. A slot that was
  // empty records the current epoch; a filled one (the same object stored
  // again: an object keeps its id while a slot holds it) keeps its epoch.
  void store(uint32_t id, StoredItem item);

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
      if (--p.filled == 0) drop_page(page);
    });
  }

  // f(PyObject*) for the object of every filled slot, in id order, until f
  // returns non-zero; returns that value, or 0 (a tp_traverse's visit).
  template <typename F>
  int for_each_object(F&& f) const {
    if (!lone_.is_placeholder()) return f(lone_.object);
    for (const Page* page : pages_) {
      if (!page) continue;
      for (const StoredItem& slot : page->slots)
        if (!slot.is_placeholder())
          if (int r = f(slot.object)) return r;
    }
    return 0;
  }

  // Removals so far.
  uint64_t epoch() const { return epoch_; }

  // Heap bytes: the page list, every page (or the arena) and their epochs.
  size_t memory_bytes() const;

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
    uint16_t filled = 0;    // slots holding an object
    bool in_arena = false;  // a cell of the arena, not a block of its own
    std::unique_ptr<std::array<uint64_t, kPageSize>> filled_at;  // null: every slot at epoch 0
  };
  // Cells for pages in chunks of 2 MiB, handed out one after another; a cell
  // given back is reused first.
  class Arena {
   public:
    static constexpr size_t kChunkBytes = size_t{2} << 20;
    static constexpr size_t kCellsPerChunk = kChunkBytes / sizeof(Page);
    Arena() = default;
    Arena(Arena&& o) noexcept;
    Arena& operator=(Arena&& o) noexcept;
    ~Arena();
    // A new empty page in a cell.
    Page* take();
    // Destroys the page and keeps its cell for the next take().
    void give(Page* p);
    bool empty() const { return chunks_.empty(); }
    size_t capacity() const { return chunks_.size() * kCellsPerChunk; }
    size_t memory_bytes() const;

   private:
    struct FreeCell {
      FreeCell* next;
    };
    std::vector<void*> chunks_;
    char* bump_ = nullptr;  // the next never-used cell of the last chunk
    char* end_ = nullptr;
    FreeCell* free_ = nullptr;
  };

  const Page* page_of(uint32_t id) const {
    const size_t page = id >> kPageBits;
    if (page < base_ || page - base_ >= pages_.size()) return nullptr;
    return pages_[page - base_];
  }
  // The list's entry for `page`, the list grown to reach it.
  Page*& page_entry(size_t page);
  // A new empty page for `page` (whose entry is null): in the arena once the
  // table has kArenaFrom pages, else a block of its own.
  Page* new_page(size_t page);
  // Frees the emptied page `page` (its entry becomes null).
  void drop_page(size_t page);
  // Moves every page into a new arena (in id order), or out of the arena
  // into blocks of their own; the old cells or blocks are freed.
  void move_pages(bool into_arena);
  // The lone object goes to its page, keeping the epoch it was stored at.
  void spill_lone();

  // The only object while no page exists (placeholder: none); once the table
  // has pages, every object is in them and this stays empty.
  StoredItem lone_;
  uint32_t lone_id_ = 0;
  uint64_t lone_at_ = 0;  // the epoch at which it was stored
  // pages_[i] holds page base_ + i: a block of its own, or a cell of arena_.
  std::vector<Page*> pages_;
  size_t base_ = 0;
  size_t page_count_ = 0;  // non-null entries of pages_
  Arena arena_;
  uint64_t epoch_ = 0;
};

}  // namespace quillon
