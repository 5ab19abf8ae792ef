// The stored objects of a selection, for a union (Index.union_with) or a
// rebase (FilteredIndex.rebase), which re-insert them through the bulk path.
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
    if (item && !item->is_placeholder()) out.push_back(BatchEntry{SharedPy::new_ref(item->object), item->owned_handle()});
  });
  return out;
}

}  // namespace quillon
