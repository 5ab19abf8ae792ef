// Query evaluation: a QueryExpr against one engine's value indexes, as pure
// bitmap algebra. Callers hold the read lock of `query_maps` for the whole
// evaluation; each leaf read-locks only the one structure it reads. Runs with
// or without the GIL and never calls into Python objects.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/bitmap.h"
#include "engine/index.h"
#include "engine/query_expr.h"

namespace quillon {

// The ids satisfying q. `candidates` is what negations are taken against and
// what comparisons and membership tests are restricted to; other leaves may
// return any matching id, so callers intersect with their member set once.
Bitmap evaluate_query(const QueryMapTable& query_maps, const Bitmap& candidates, const QueryExpr& q);

// The map of attribute `name` in `maps`, or null. A query never interns: a
// name without an id is held by no object.
const QueryMap* find_map(const QueryMapTable& maps, std::string_view name);

// One engine below the top on a dotted path, read-locked (its maps, then its
// members: the order of a question to that engine) while the path is
// walked, and the map above whose nested engine it is. Ranks grow with
// depth, so holding every level down the path keeps the lock order; a walk
// back up releases a level before it reads the map above (whose element
// lock ranks below the level's locks).
struct PathLevel {
  std::shared_ptr<IndexAPI> engine;
  RwLock<QueryMapTable>::ReadGuard maps;
  RwLock<Bitmap>::ReadGuard members;
  const QueryMap* above;
};

// The map of the last component of the path `attr` ("a" or "a.b.c"), with
// one read-locked level per nested engine on the way appended to `levels`
// (none for a plain name); null when no object has a value there. A loop,
// one level per nested engine: no C stack per level.
const QueryMap* open_path(const QueryMapTable& maps, const ShortString& attr, std::vector<PathLevel>& levels);

// Maps each set of ids of the deepest level's engine up the path: at every
// level the holders recorded for them, list-element holders replaced by
// their objects, cut to the members of the level above (the top's cut is
// the caller's). A level's locks are released before the map above it is
// read, whose element lock ranks below them. Empties `levels`.
void climb_path(std::vector<PathLevel>& levels, std::span<Bitmap> sets);

// A conjunction: its lookups (eq, in_) first, their answers intersected
// smallest first, then the other members cheapest kind first (stable), the
// first against `base` itself (never a copy of it), each later one against
// the running result. The result holds ids of `base` only.
Bitmap evaluate_and_queries_vec(const QueryMapTable& query_maps, const Bitmap& base,
                                std::vector<const QueryExpr*> queries);

// Keyword filters: one equality per entry, as a conjunction over `base`.
Bitmap evaluate_filters(const QueryMapTable& query_maps, const Bitmap& base, const FilterMap& filters);

}  // namespace quillon
