// DenseIdMap: a map from 32-bit ids to small values, for ids that mostly
// fill ranges. Ids are handed out process-wide and reused, so the ids one
// structure holds tend to be dense (a bulk load's are consecutive), but a
// structure holding a few ids must not pay for the ranges they sit in.
//
// Ids whose range is well filled live in pages of kPage slots indexed by the
// id: sizeof(V) bytes a slot, no key, no control byte. The others live in a
// hash map, an entry costing (4 + sizeof(V) + 1) bytes at a load of 0.44 to
// 0.875: about 15 bytes for a 4-byte value, 40 for a 16-byte one, against 4
// and 16 in a full page. A page is made only while the map keeps at least
// kPerPage entries a page on average, so pages never cost more than
// kPage / kPerPage slots an entry. An id that went to the hash map stays
// there; a page made later leaves its slot empty, and lookups try the page
// first, then the hash map. A page goes when its last entry does.
//
// `Empty(v)` tells an empty slot; a default-constructed V must be empty and
// no empty value is ever stored. Not thread-safe: the owner guards it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/base/bitmap.h"
#include "core/base/hash.h"

namespace quillon {

template <typename V, typename Empty>
class DenseIdMap {
  struct Page;  // defined below; Reader names it first (clang looks a member's type up where it is declared)

 public:
  static constexpr unsigned kPageBits = 8;
  static constexpr size_t kPage = size_t{1} << kPageBits;
  static constexpr size_t kPerPage = 64;

  const V* find(uint32_t id) const { return find_in(page(id >> kPageBits), id); }
  V* find(uint32_t id) { return const_cast<V*>(std::as_const(*this).find(id)); }

  // find() for many ids in ascending (or clustered) order: the page of the
  // last id is kept, so the ids that share a page cost one page lookup
  // between them (the elements a question finds among an attribute's lists:
  // a few per page of 256). Valid while the map does not change.
  class Reader {
   public:
    explicit Reader(const DenseIdMap& map) : map_(map) {}
    const V* find(uint32_t id) {
      const uint32_t page_no = id >> kPageBits;
      if (page_no != page_no_) {
        page_no_ = page_no;
        page_ = map_.page(page_no);
      }
      return map_.find_in(page_, id);
    }

   private:
    const DenseIdMap& map_;
    uint32_t page_no_ = UINT32_MAX;  // no page has this number: ids have 32 - kPageBits bits of it
    const Page* page_ = nullptr;
  };

  // Stores a non-empty `value` under `id`, which holds nothing yet.
  void insert(uint32_t id, V value) {
    assert(!Empty{}(value) && find(id) == nullptr);
    ++size_;
    const uint32_t page_no = id >> kPageBits;
    auto p = pages_.find(page_no);
    if (p == pages_.end() && (pages_.size() + 1) * kPerPage <= size_) {
      p = pages_.emplace(page_no, std::make_unique<Page>()).first;
    }
    if (p != pages_.end()) {
      p->second->slots[id & (kPage - 1)] = std::move(value);
      ++p->second->filled;
    } else {
      spread_.emplace(id, std::move(value));
    }
  }

  // Takes the value of `id` out (an empty one when it holds none).
  V take(uint32_t id) {
    if (auto p = pages_.find(id >> kPageBits); p != pages_.end()) {
      V& slot = p->second->slots[id & (kPage - 1)];
      if (!Empty{}(slot)) {
        V out = std::exchange(slot, V{});
        --size_;
        if (--p->second->filled == 0) pages_.erase(p);
        return out;
      }
    }
    auto it = spread_.find(id);
    if (it == spread_.end()) return V{};
    V out = std::move(it->second);
    spread_.erase(it);
    --size_;
    return out;
  }

  // f(id, const V&) for every entry, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [page_no, page] : pages_) {
      for (size_t i = 0; i < kPage; ++i)
        if (!Empty{}(page->slots[i])) f(static_cast<uint32_t>(page_no << kPageBits | i), page->slots[i]);
    }
    for (const auto& [id, v] : spread_) f(id, v);
  }

  // Removes every entry for which drop(id, V&) returns true (drop may read
  // the value, or move from it).
  template <typename Drop>
  void erase_if(Drop&& drop) {
    for (auto p = pages_.begin(); p != pages_.end();) {
      Page& page = *p->second;
      for (size_t i = 0; i < kPage; ++i) {
        V& slot = page.slots[i];
        if (Empty{}(slot) || !drop(static_cast<uint32_t>(p->first << kPageBits | i), slot)) continue;
        slot = V{};
        --page.filled;
        --size_;
      }
      if (page.filled == 0) {
        pages_.erase(p++);
      } else {
        ++p;
      }
    }
    for (auto it = spread_.begin(); it != spread_.end();) {
      if (drop(it->first, it->second)) {
        spread_.erase(it++);
        --size_;
      } else {
        ++it;
      }
    }
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t pages() const { return pages_.size(); }

  // Gives the hash maps' slots back once they are mostly empty; true when
  // the map of ids outside the pages shrank.
  bool shrink_if_sparse() {
    quillon::shrink_if_sparse(pages_);
    return quillon::shrink_if_sparse(spread_);
  }

  // Heap bytes: both hash maps at capacity and every page, plus
  // value_bytes(v) for each entry's own heap.
  template <typename ValueBytes>
  size_t memory_bytes(ValueBytes&& value_bytes) const {
    size_t n = table_bytes(pages_) + table_bytes(spread_) + pages_.size() * malloc_block_bytes(sizeof(Page));
    for_each([&](uint32_t, const V& v) { n += value_bytes(v); });
    return n;
  }
  size_t memory_bytes() const { return memory_bytes([](const V&) { return size_t{0}; }); }

 private:
  struct Page {
    std::array<V, kPage> slots{};
    uint32_t filled = 0;
  };
  // The page numbered `page_no`, or null.
  const Page* page(uint32_t page_no) const {
    auto p = pages_.find(page_no);
    return p == pages_.end() ? nullptr : p->second.get();
  }
  // The value of `id` in `p` (its page, or null for none), else among the spread ones.
  const V* find_in(const Page* p, uint32_t id) const {
    if (p != nullptr) {
      const V& v = p->slots[id & (kPage - 1)];
      if (!Empty{}(v)) return &v;
    }
    if (spread_.empty()) return nullptr;
    auto it = spread_.find(id);
    return it == spread_.end() ? nullptr : &it->second;
  }
  template <typename Map>
  static size_t table_bytes(const Map& map) {
    return map.capacity() ? malloc_block_bytes(map.capacity() * (sizeof(typename Map::value_type) + 1) + 16) : 0;
  }

  absl::flat_hash_map<uint32_t, std::unique_ptr<Page>, IdHash> pages_;  // page number -> page
  absl::flat_hash_map<uint32_t, V, IdHash> spread_;                      // ids outside the pages
  size_t size_ = 0;
};

}  // namespace quillon
