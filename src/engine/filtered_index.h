// FilteredIndexData: a selection of ids over the value indexes and item table
// of the engine it came from (shared, not copied). Immutable: narrowing makes
// a new one. Holds no pointer to the engine, so it outlives its Index.
#pragma once

#include <memory>

#include "core/base/bitmap.h"
#include "core/base/sync.h"
#include "engine/index.h"
#include "engine/query_expr.h"

namespace quillon {

class FilteredIndexData {
 public:
  FilteredIndexData(std::shared_ptr<RwLock<QueryMapTable>> query_maps, std::shared_ptr<RwLock<ItemTable>> items,
                    Bitmap allowed_items)
      : query_maps(std::move(query_maps)), items(std::move(items)), allowed_items(std::move(allowed_items)) {}

  // Narrowing: always a subset of this selection. GIL released by the caller.
  FilteredIndexData reduced(const FilterMap& filters) const;
  FilteredIndexData reduced_query(const QueryExpr& query) const;

  // A new independent engine holding exactly the selected objects. GIL released.
  std::shared_ptr<IndexAPI> rebase() const;

  // len() and bool() (engine/membership.cpp): the number of objects the view
  // holds.
  uint64_t count() const;
  // `in`: whether the view holds `object` (object id `id`) itself.
  bool holds(uint32_t id, const PyObject* object) const;

  // Never changed after construction (members are not const only so the
  // value can be moved into its Python object).
  std::shared_ptr<RwLock<QueryMapTable>> query_maps;
  std::shared_ptr<RwLock<ItemTable>> items;
  Bitmap allowed_items;
};

}  // namespace quillon
