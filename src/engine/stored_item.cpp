/*
 * Keeps an engine's stored objects in slots addressed by id and decides where the memory for those
 * slots comes from. A store goes to the lone slot first; a second id spills that object into a
 * page, after which ids are split into a page number and a slot within it. Creating or dropping a
 * page adjusts the page count, and that count triggers the moves between separate heap blocks and
 * arena chunks. Growing the page list must come before creating a page, which writes through an
 * existing entry.
 */
#include "engine/stored_item.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "core/base/bitmap.h"
#include "core/base/failure.h"

namespace quillon {

ItemTable::Arena::Arena(Arena&& o) noexcept
    : chunks_(std::move(o.chunks_)),
      bump_(std::exchange(o.bump_, nullptr)),
      end_(std::exchange(o.end_, nullptr)),
      free_(std::exchange(o.free_, nullptr)) {
  o.chunks_.clear();
}

ItemTable::Arena& ItemTable::Arena::operator=(Arena&& o) noexcept {
  if (this != &o) {
    // Takes over the current chunks, so they are freed at the end of this block, after the new
    // ones are in place.
    Arena gone(std::move(*this));
    chunks_ = std::move(o.chunks_);
    o.chunks_.clear();
    bump_ = std::exchange(o.bump_, nullptr);
    end_ = std::exchange(o.end_, nullptr);
    free_ = std::exchange(o.free_, nullptr);
  }
  return *this;
}

ItemTable::Arena::~Arena() {
  // Every page was given back or moved out (the table's destructor and
  // move_pages see to it): the cells hold nothing to destroy.
  for (void* chunk : chunks_) std::free(chunk);
}

ItemTable::Page* ItemTable::Arena::take() {
  void* cell;
  if (free_ != nullptr) {
    cell = std::exchange(free_, free_->next);
  } else {
    if (bump_ == end_) {
      void* chunk = std::aligned_alloc(kChunkBytes, kChunkBytes);
      if (chunk == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      madvise(chunk, kChunkBytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
      chunks_.push_back(chunk);
      bump_ = static_cast<char*>(chunk);
      // Stops at the last whole cell: with 528-byte pages a chunk fits 3971, and the 464 bytes
      // left over are never handed out.
      end_ = bump_ + kCellsPerChunk * sizeof(Page);
    }
    cell = std::exchange(bump_, bump_ + sizeof(Page));
  }
  Page* p = new (cell) Page;
  p->in_arena = true;
  return p;
}

void ItemTable::Arena::give(Page* p) {
  p->~Page();
  // The link lives in the dead page's own bytes, so the page must be destroyed first.
  free_ = new (static_cast<void*>(p)) FreeCell{free_};
}

size_t ItemTable::Arena::memory_bytes() const {
  return chunks_.size() * kChunkBytes + (chunks_.capacity() ? malloc_block_bytes(chunks_.capacity() * sizeof(void*)) : 0);
}

ItemTable::~ItemTable() {
  for (Page* p : pages_) {
    if (p == nullptr) continue;
    if (p->in_arena) {
      arena_.give(p);
    } else {
      delete p;
    }
  }
}

void ItemTable::store(uint32_t id, StoredItem item) {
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
  // Id 70 gives page 2 and slot 6.
  const size_t page = id >> kPageBits;
  Page* p = page_entry(page);
  if (p == nullptr) p = new_page(page);
  const size_t at = id & (kPageSize - 1);
  if (p->slots[at].is_placeholder()) {
    ++p->filled;
    if (epoch_ > 0) {
      // The new array is zeroed, which leaves the page's earlier slots at epoch 0.
      if (!p->filled_at) p->filled_at = std::make_unique<std::array<uint64_t, kPageSize>>();
      (*p->filled_at)[at] = epoch_;
    }
  }
  p->slots[at] = std::move(item);
}

ItemTable::Page*& ItemTable::page_entry(size_t page) {
  if (pages_.empty()) {
    base_ = page;
  } else if (page < base_) {
    // At least double at the front, so ids arriving in falling order cost
    // O(1) each, amortised.
    const size_t grow = std::max(base_ - page, pages_.size());
    // With base_ 10, four entries and page 8, grow is 4 and the list then starts at page 6; near
    // zero it is clamped to 0.
    const size_t new_base = base_ > grow ? base_ - grow : 0;
    std::vector<Page*> grown(base_ - new_base + pages_.size(), nullptr);
    std::copy(pages_.begin(), pages_.end(), grown.begin() + static_cast<ptrdiff_t>(base_ - new_base));
    pages_ = std::move(grown);
    base_ = new_base;
  }
  if (page - base_ >= pages_.size()) pages_.resize(page - base_ + 1, nullptr);
  return pages_[page - base_];
}

ItemTable::Page* ItemTable::new_page(size_t page) {
  // The entry for the new page is still null here, so the move skips it.
  if (arena_.empty() && page_count_ + 1 >= kArenaFrom) move_pages(true);
  Page* p = arena_.empty() ? new Page : arena_.take();
  ++page_count_;
  return pages_[page - base_] = p;
}

void ItemTable::drop_page(size_t page) {
  Page* p = std::exchange(pages_[page - base_], nullptr);
  --page_count_;
  if (!p->in_arena) {
    delete p;
    return;
  }
  arena_.give(p);
  if (page_count_ < kArenaUntil) {
    move_pages(false);
  } else if (page_count_ * 4 < arena_.capacity() && arena_.capacity() > Arena::kCellsPerChunk) {
    move_pages(true);  // into fewer chunks
  }
}

void ItemTable::move_pages(bool into_arena) {
  Arena fresh;
  for (Page*& entry : pages_) {
    if (entry == nullptr) continue;
    Page* moved = into_arena ? fresh.take() : new Page;
    moved->slots = std::move(entry->slots);
    moved->filled = entry->filled;
    moved->filled_at = std::move(entry->filled_at);
    if (entry->in_arena) {
      arena_.give(entry);
    } else {
      delete entry;
    }
    entry = moved;
  }
  // Only after the loop, since the old pages are read from and given back to these chunks.
  arena_ = std::move(fresh);  // the old chunks are freed
}

void ItemTable::spill_lone() {
  const uint32_t id = lone_id_;
  const size_t page = id >> kPageBits;
  page_entry(page);
  Page* p = new_page(page);
  const size_t at = id & (kPageSize - 1);
  if (lone_at_ > 0) {
    p->filled_at = std::make_unique<std::array<uint64_t, kPageSize>>();
    (*p->filled_at)[at] = lone_at_;
  }
  // Exchanged, not just moved from: a move copies the raw object pointer, and lone_ would still
  // look filled.
  p->slots[at] = std::exchange(lone_, StoredItem{});
  p->filled = 1;
}

size_t ItemTable::memory_bytes() const {
  size_t n = pages_.capacity() ? malloc_block_bytes(pages_.capacity() * sizeof(pages_[0])) : 0;
  for (const Page* p : pages_) {
    if (!p) continue;
    // Arena pages are counted through their chunks below.
    if (!p->in_arena) n += malloc_block_bytes(sizeof(Page));
    if (p->filled_at) n += malloc_block_bytes(sizeof(*p->filled_at));
  }
  return n + arena_.memory_bytes();
}

}  // namespace quillon
