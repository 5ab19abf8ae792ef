#include "engine/filtered_index.h"

namespace quillon {

std::shared_ptr<IndexAPI> FilteredIndexData::rebase() const {
  auto engine = std::make_shared<IndexAPI>();
  engine->bulk_add(IndexAPI::stored_objects(*items, allowed_items));
  return engine;
}

}  // namespace quillon
