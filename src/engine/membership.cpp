// Membership questions of an engine and of a view: how many objects it
// holds (len, bool) and whether it holds one given object (`in`). One
// function each, so every caller agrees with the others on what is held.
#include "engine/filtered_index.h"
#include "engine/index.h"

namespace quillon {

namespace {

// Whether slot `id` holds `object` itself (not the placeholder, not an
// object that took over a reused id).
bool slot_holds(const RwLock<ItemTable>& items, uint32_t id, const PyObject* object) {
  auto table = items.read();
  const StoredItem* item = table->find(id);
  return item != nullptr && item->object == object;
}

}  // namespace

uint64_t IndexAPI::count() const { return allowed_items->read()->cardinality(); }

bool IndexAPI::holds(uint32_t id, const PyObject* object) const {
  // Lock order: members, then items.
  auto members = allowed_items->read();
  return members->contains(id) && slot_holds(*items, id, object);
}

bool FilteredIndexData::holds(uint32_t id, const PyObject* object) const {
  if (!allowed_items.contains(id)) return false;
  // As count() and collect() see it: a slot emptied since the view was made
  // no longer counts, even when the same object was stored there again.
  auto table = items->read();
  const StoredItem* item = table->find(id);
  return item != nullptr && item->object == object && table->held_since(id, epoch);
}

}  // namespace quillon
