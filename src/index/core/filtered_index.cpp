/*
 * Builds a standalone engine from the filtered ids by re-adding each stored object under its
 * existing id.
 */
#include "index/core/filtered_index.h"

#include <vector>

#include "index/indexable.h"

namespace quillon {

std::shared_ptr<IndexAPI> FilteredIndexData::rebase() const {
  auto engine = std::make_shared<IndexAPI>();
  std::vector<std::pair<uint32_t, StoredItem>> selected;
  {
    // Copy the handles first: no object lock is taken while `items` is held.
    auto table = items->read();
    selected.reserve(allowed_items.cardinality());
    allowed_items.for_each([&](uint32_t id) {
      const StoredItem* item = table->find(id);
      // Ids with no item or a placeholder are dropped; the copied handles keep the rest alive
      // after the table lock goes.
      if (item && !item->is_placeholder()) selected.emplace_back(id, *item);
    });
  }
  Descent descent;
  for (auto& [id, item] : selected) {
    register_index(*item.owned_handle, engine);
    auto attrs = item.owned_handle->attributes.lock(kCannotRead);
    engine->add_object(id, item.python_handle, item.owned_handle, *attrs, descent);
  }
  // Nested children queued by add_object are handled here, once no attributes lock is held.
  descent.drain();
  return engine;
}

}  // namespace quillon
