// FilteredIndexData: a selection of ids over the value indexes and item table
// of the engine it came from (shared, not copied). Immutable: narrowing makes
// a new one. Holds no pointer to the engine: the Python view keeps the engine
// alive (and following assignments) through its holder (interfaces/index.h).
//
// A view answers with the objects it selected and nothing else: an id whose
// slot was emptied by an in-place reduction after the view was made (and may
// since hold another object under a reused id) no longer counts. The test is
// the item table's removal epoch (engine/stored_item.h): free while no
// removal happened since the view was made, one slot check per id after.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/base/bitmap.h"
#include "core/base/sync.h"
#include "engine/index.h"
#include "engine/query_expr.h"

namespace quillon {

class FilteredIndexData {
 public:
  FilteredIndexData(std::shared_ptr<RwLock<QueryMapTable>> query_maps, std::shared_ptr<RwLock<ItemTable>> items,
                    Bitmap allowed_items, uint64_t epoch)
      : query_maps(std::move(query_maps)),
        items(std::move(items)),
        allowed_items(std::move(allowed_items)),
        epoch(epoch) {}

  // Narrowing: always a subset of this selection (of the ids that still
  // count). GIL released by the caller.
  FilteredIndexData reduced(const FilterMap& filters) const;
  FilteredIndexData reduced_query(const QueryExpr& query) const;

  // len() and bool(): the number of selected objects (the ids that still
  // count).
  size_t count() const;

  // The ids that still count, given the item table read-locked by the
  // caller: null when all of `allowed_items` does (no removal since), else
  // the surviving subset.
  std::optional<Bitmap> live_ids(const ItemTable& table) const;

  // `in` (engine/membership.cpp): whether the view holds `object` (object id
  // `id`) itself.
  bool holds(uint32_t id, const PyObject* object) const;

  // Never changed after construction (members are not const only so the
  // value can be moved into its Python object).
  std::shared_ptr<RwLock<QueryMapTable>> query_maps;
  std::shared_ptr<RwLock<ItemTable>> items;
  Bitmap allowed_items;
  uint64_t epoch;  // the item table's removal epoch when the selection was made
};

}  // namespace quillon
