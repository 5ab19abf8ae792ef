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
      if (id < table->size() && !(*table)[id].is_placeholder()) selected.emplace_back(id, (*table)[id]);
    });
  }
  {
    auto table = engine->items->write();
    table->resize(allowed_items.empty() ? 0 : static_cast<size_t>(allowed_items.maximum()) + 1);
  }
  Descent descent;
  for (auto& [id, item] : selected) {
    register_index(*item.owned_handle, engine);
    auto attrs = item.owned_handle->attributes.lock(kCannotRead);
    engine->add_object(id, item.python_handle, item.owned_handle, *attrs, descent);
  }
  descent.drain();
  return engine;
}

}  // namespace quillon
