// Query evaluation: a QueryExpr against one engine's value indexes, as pure
// bitmap algebra. Callers hold the read lock of `query_maps` for the whole
// evaluation; each leaf read-locks only the one structure it reads. Runs with
// or without the GIL and never calls into Python objects.
#pragma once

#include <vector>

#include "core/base/bitmap.h"
#include "engine/index.h"
#include "engine/query_expr.h"

namespace quillon {

// The ids satisfying q. `candidates` is what negations are taken against and
// what comparisons and membership tests are restricted to; other leaves may
// return any matching id, so callers intersect with their member set once.
Bitmap evaluate_query(const QueryMapTable& query_maps, const Bitmap& candidates, const QueryExpr& q);

// A conjunction: members run cheapest kind first (stable), the first against
// `base` itself (never a copy of it), each later one against the running
// result. The result holds ids of `base` only.
Bitmap evaluate_and_queries_vec(const QueryMapTable& query_maps, const Bitmap& base,
                                std::vector<const QueryExpr*> queries);

// Keyword filters: one equality per entry, as a conjunction over `base`.
Bitmap evaluate_filters(const QueryMapTable& query_maps, const Bitmap& base, const FilterMap& filters);

}  // namespace quillon
