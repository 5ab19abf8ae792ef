// Membership questions of an engine and of a view: how many objects it
// holds (len, bool) and whether it holds one given object (`in`). One
// function each, so every caller agrees with the others on what is held.
#include "engine/filtered_index.h"
#include "engine/index.h"

#include <cstdint>
#include <limits>

namespace quillon {

namespace {

// Whether slot `id` holds `object` itself (not the placeholder, not an
// object that took over a reused id), filled at or before `since`: a view's
// epoch, as count() and collect() test it (a slot emptied since the view was
// made no longer counts, even when the same object was stored there again).
bool slot_holds(const RwLock<ItemTable>& items, uint32_t id, const PyObject* object,
                uint64_t since = std::numeric_limits<uint64_t>::max()) {
  auto table = items.read();
  const StoredItem* item = table->find(id);
  return item != nullptr && item->object == object && table->held_since(id, since);
}

}  // namespace

uint64_t IndexAPI::count() const { return allowed_items->read()->cardinality(); }

bool IndexAPI::holds(uint32_t id, const PyObject* object) const {
  // Lock order: members, then items.
  auto members = allowed_items->read();
  return members->contains(id) && slot_holds(*items, id, object);
}

bool FilteredIndexData::holds(uint32_t id, const PyObject* object) const {
  return allowed_items.contains(id) && slot_holds(*items, id, object, epoch);
}

}  // namespace quillon
