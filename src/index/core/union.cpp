// Bulk loading and index union.
#include <algorithm>
#include <optional>

#include "index/core/index.h"
#include "index/core/query/delayed_query.h"
#include "index/core/query/query.h"

namespace quillon {

void IndexAPI::bulk_add(const std::vector<BatchEntry>& batch) {
  if (batch.empty()) return;
  Descent descent;
  {
  auto gate = writers.read();

  // Phase 1: registration (one object lock at a time, no engine lock), then
  // items and members under one acquisition each (items first written, so a
  // reader holding both read locks never sees a member without its item).
  for (const BatchEntry& e : batch) register_index(*e.state, weak_from_this());
  {
    auto members = allowed_items->write();
    auto table = items->write();
    std::vector<uint32_t> ids;
    ids.reserve(batch.size());
    for (const BatchEntry& e : batch) {
      table->slot(e.state->id) = StoredItem{e.python_handle, e.state};
      ids.push_back(e.state->id);
    }
    std::sort(ids.begin(), ids.end());
    members->add_many(ids);
  }

  // Phase 2: values. Each object's values are indexed while its `attributes`
  // mutex is held (as add_object does), so a concurrent assignment sees the
  // object either before or after. The mutex is only tried while writers are
  // held: when busy, the writers are released (flushed) before waiting,
  // because its holder may be waiting for one of their locks.
  std::optional<RwLock<QueryMapTable>::ReadGuard> maps;
  std::vector<std::unique_ptr<BulkQueryMapAdder>> adders;
  auto release_all = [&] {
    adders.clear();  // flushes, before the table they point into may change
    maps.reset();
  };
  auto adder_for = [&](uint32_t attr_id) -> BulkQueryMapAdder& {
    if (adders.size() <= attr_id) adders.resize(static_cast<size_t>(attr_id) + 1);
    if (!adders[attr_id]) adders[attr_id] = std::make_unique<BulkQueryMapAdder>(*(**maps)[attr_id]);
    return *adders[attr_id];
  };
  for (const BatchEntry& e : batch) {
    const uint32_t id = e.state->id;
    auto attrs = e.state->attributes.try_lock(kCannotRead);
    if (!attrs) {
      release_all();
      attrs.emplace(e.state->attributes.lock(kCannotRead));
    }
    (*attrs)->for_each([&](uint32_t attr_id, const PyValue& value) {
      if (!maps) maps.emplace(query_maps->read());
      if (attr_id >= (*maps)->size()) {
        // A new attribute: create its slot (write lock, no writer held).
        release_all();
        {
          auto table = query_maps->write();
          while (table->size() <= attr_id) table->push_back(std::make_unique<QueryMap>(weak_from_this()));
        }
        maps.emplace(query_maps->read());
      }
      QueryMap& qm = *(**maps)[attr_id];
      switch (value.kind()) {
        case kInt:
        case kFloat:
        case kStr:
        case kBool:
          qm.insert_value(value, id, *this, descent, nullptr, &adder_for(attr_id));
          break;
        case kIterable:
          if (qm.has_elements(id)) {
            // The object was added before: its old element ids go first,
            // which needs the structure locks the writer holds.
            adders.clear();
            qm.insert_value(value, id, *this, descent, nullptr);
          } else {
            qm.insert_value(value, id, *this, descent, nullptr, &adder_for(attr_id));
          }
          break;
        default:  // exact values and nested objects: locks the writer does not hold
          qm.insert_value(value, id, *this, descent, nullptr);
          break;
      }
    });
  }
  release_all();
  }
  // Nested children take object locks: only after every engine lock is gone.
  descent.drain();
}

std::vector<IndexAPI::BatchEntry> IndexAPI::stored_objects(const RwLock<ItemTable>& items, const Bitmap& ids) {
  std::vector<BatchEntry> out;
  out.reserve(ids.cardinality());
  auto table = items.read();
  ids.for_each([&](uint32_t id) {
    const StoredItem* item = table->find(id);
    if (item && !item->is_placeholder()) out.push_back(BatchEntry{item->python_handle, item->owned_handle});
  });
  return out;
}

void IndexAPI::union_with(const IndexAPI& other) {
  if (&other == this) return;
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
  bulk_add(batch);
}

}  // namespace quillon
