// StoredItem: one slot of an engine's item table. An empty slot (no handles)
// stands for the placeholder object; collect hands the placeholder back for it.
#pragma once

#include <memory>
#include <vector>

#include "py/py_ref.h"

namespace quillon {

struct IndexableState;

struct StoredItem {
  SharedPy python_handle;                        // what collect returns
  std::shared_ptr<IndexableState> owned_handle;  // shares the object's maps; never frees its id

  bool is_placeholder() const { return !python_handle; }
};

using ItemTable = std::vector<StoredItem>;

}  // namespace quillon
