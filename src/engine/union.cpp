// Index union: other's members re-inserted through the bulk path.
#include <vector>

#include "engine/index.h"

namespace quillon {

std::vector<IndexAPI::BatchEntry> IndexAPI::stored_objects(const RwLock<ItemTable>& items, const Bitmap& ids,
                                                            uint64_t as_of) {
  std::vector<BatchEntry> out;
  out.reserve(ids.cardinality());
  auto table = items.read();
  const bool check = table->epoch() > as_of;  // slots emptied since: a reused id holds another object
  ids.for_each([&](uint32_t id) {
    if (check && !table->held_since(id, as_of)) return;
    const StoredItem* item = table->find(id);
    if (item && !item->is_placeholder()) out.push_back(BatchEntry{item->python_handle, item->owned_handle});
  });
  return out;
}

bool IndexAPI::union_with(const IndexAPI& other, bool interruptible) {
  if (&other == this) return true;
  // Re-insert other's members through the bulk path: the result is exactly an
  // index built from both sets (value indexes, nested paths, list elements,
  // attributes only `other` had), and every gained object lists this engine,
  // so later assignments update it. other's locks are released before any of
  // ours is taken, so two opposite unions cannot deadlock.
  std::vector<BatchEntry> batch;
  {
    auto members = other.allowed_items->read();
    batch = stored_objects(*other.items, *members);
  }
  return bulk_add(batch, interruptible) == batch.size();
}

}  // namespace quillon
