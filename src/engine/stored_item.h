// StoredItem: one slot of an engine's item table. An empty slot (no handles)
// stands for the placeholder object; collect hands the placeholder back for it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "py/py_ref.h"

namespace quillon {

struct IndexableState;

struct StoredItem {
  StoredItem() = default;
  StoredItem(SharedPy handle, std::shared_ptr<IndexableState> state)
      : python_handle(std::move(handle)), owned_handle(std::move(state)), object(python_handle.get()) {}

  SharedPy python_handle;                        // the strong reference collect hands out
  std::shared_ptr<IndexableState> owned_handle;  // shares the object's maps; never frees its id
  // python_handle's object, kept in the slot itself: collect then touches the
  // slot and the object, not the handle's box in between (one cache miss
  // fewer per listed object, about a third of collect's time).
  PyObject* object = nullptr;

  bool is_placeholder() const { return object == nullptr; }
};

// Slot i holds the object whose id is i. Paged: ids are global, so a nested
// engine holding one object with a large id must not pay for every smaller
// id; a page of 256 slots (6 KiB) is created on first use. Lookup stays two
// array indexings.
class ItemTable {
 public:
  static constexpr unsigned kPageBits = 8;
  static constexpr size_t kPageSize = size_t{1} << kPageBits;

  // The slot of `id`, or null when nothing was ever stored near it.
  const StoredItem* find(uint32_t id) const {
    size_t page = id >> kPageBits;
    if (page >= pages_.size() || !pages_[page]) return nullptr;
    return &(*pages_[page])[id & (kPageSize - 1)];
  }
  // The slot of `id`, creating its page.
  StoredItem& slot(uint32_t id) {
    size_t page = id >> kPageBits;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (!pages_[page]) pages_[page] = std::make_unique<Page>();
    return (*pages_[page])[id & (kPageSize - 1)];
  }
  // Makes the slot of `id` a placeholder (releasing the object).
  void clear(uint32_t id) {
    size_t page = id >> kPageBits;
    if (page < pages_.size() && pages_[page]) (*pages_[page])[id & (kPageSize - 1)] = StoredItem{};
  }

 private:
  using Page = std::array<StoredItem, kPageSize>;
  std::vector<std::unique_ptr<Page>> pages_;
};

}  // namespace quillon
