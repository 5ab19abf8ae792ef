/*
 * Counts or lists the ids of a selection that are still valid, walking them only when the table's
 * epoch has moved.
 */
#include "engine/filtered_index.h"

#include <vector>

#include "core/base/id_gather.h"

namespace quillon {

std::optional<Bitmap> FilteredIndexData::live_ids(const ItemTable& table) const {
  if (table.epoch() == epoch) return std::nullopt;
  std::vector<uint32_t> kept;
  kept.reserve(allowed_items.cardinality());
  allowed_items.for_each([&](uint32_t id) {
    if (table.held_since(id, epoch)) kept.push_back(id);
  });
  return bitmap_of_sorted(kept);
}

size_t FilteredIndexData::count() const {
  // Held until the return, so no removal can slip between the epoch test and the slot checks.
  auto table = items->read();
  if (table->epoch() == epoch) return allowed_items.cardinality();
  size_t n = 0;
  allowed_items.for_each([&](uint32_t id) { n += table->held_since(id, epoch); });
  return n;
}

}  // namespace quillon
