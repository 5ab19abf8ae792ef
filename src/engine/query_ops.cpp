#include "engine/query_ops.h"

#include <algorithm>
#include <optional>

#include "core/base/failure.h"
#include "engine/filtered_index.h"
#include "engine/query.h"
#include "core/structures/string_interner/string_interner.h"

namespace quillon {

namespace {

using Op = QueryExpr::Op;

// Conjunction order: cheapest kinds first; comparisons (76 slices) last.
int rank(Op op) {
  switch (op) {
    case Op::Eq: return 0;
    case Op::Ne: return 1;
    case Op::Not: return 2;
    case Op::In: return 3;
    case Op::StartsWi: return 4;
    case Op::EndsWi: return 5;
    case Op::Contains: return 6;
    case Op::And: return 7;
    case Op::Or: return 8;
    case Op::Lt: return 9;
    case Op::Le: return 10;
    case Op::Gt: return 11;
    case Op::Ge: return 12;
    case Op::Bt: return 13;
  }
  return 14;
}

// An ordered comparison sees list, tuple and set elements one by one. A
// walk of the keys in order (few hits) finds element ids and holders alike,
// the elements already mapped to their holders: all are cut to the
// candidates. Otherwise the slices answer: element ids join the candidates,
// and matches are mapped to their holders and cut back; without elements the
// candidates are used as given (no copy of a possibly large set). The
// element lock is released before the comparison takes the numbers lock.
template <typename Compare>
Bitmap compare_with_elements(const QueryMap& qm, const Bitmap& candidates, const QueryExpr& q, Compare&& compare) {
  if (std::optional<Bitmap> walked = qm.ordered_raw(q, candidates)) {
    *walked &= candidates;
    return std::move(*walked);
  }
  std::optional<Bitmap> extended = qm.with_element_ids(candidates);
  if (!extended) return compare(candidates);
  Bitmap r = compare(*extended);
  qm.unmask_ids(r);
  r &= candidates;
  return r;
}

// A leaf on the attribute itself (no dots left in the path); element ids
// already mapped to their holders.
Bitmap leaf_result(const QueryMap& qm, const Bitmap& candidates, const QueryExpr& q) {
  Bitmap r;
  switch (q.op) {
    case Op::Eq:
      r = qm.eq_raw(q.values[0]);
      break;
    case Op::In: {
      // Mapping element ids to holders and the cut to the candidates go id
      // by id, so both are done once on the union rather than per value.
      for (const PyValue& v : q.values) r |= qm.eq_raw(v);
      qm.unmask_ids(r);
      r &= candidates;
      return r;
    }
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le: {
      QueryMap::CompareFn fn = q.op == Op::Gt   ? &NumericalBitmap::get_gt_into_base
                               : q.op == Op::Ge ? &NumericalBitmap::get_gte_into_base
                               : q.op == Op::Lt ? &NumericalBitmap::get_lt_into_base
                                                : &NumericalBitmap::get_lte_into_base;
      return compare_with_elements(
          qm, candidates, q, [&](const Bitmap& c) { return qm.compare_raw(q.values[0], c, fn); });
    }
    case Op::Bt:
      return compare_with_elements(
          qm, candidates, q, [&](const Bitmap& c) { return qm.between_raw(q.values[0], q.values[1], c); });
    case Op::StartsWi:
    case Op::EndsWi:
    case Op::Contains:
      r = qm.string_raw(q.values[0], q.op);
      break;
    default:
      fail("not a leaf");
  }
  qm.unmask_ids(r);
  return r;
}

// Not inlined into evaluate_query, nor is evaluate_ne: their locals (a path
// split, a built leaf, a nested view) would otherwise sit in every frame of
// the recursion over inner nodes, which runs once per tree level.
[[gnu::noinline]] Bitmap evaluate_leaf(const QueryMapTable& maps, const Bitmap& candidates, const QueryExpr& q) {
  AttrParts parts = attr_parts(q.attr);
  // A query never interns: a name without an id is held by no object.
  std::optional<uint32_t> attr_id = INTERNER().find(parts.head.view());
  const QueryMap* found = attr_id ? maps.find(*attr_id) : nullptr;
  if (found == nullptr) return Bitmap();  // no object here ever had it
  const QueryMap& qm = *found;
  if (!parts.rest) {
    // A map emptied by removals stands for an attribute this index no
    // longer has: no failure for a non-numeric range there, as for no map.
    if (q.op == Op::Bt && !(q.values[0].is_number() && q.values[1].is_number()) && qm.is_empty())
      return Bitmap();
    return leaf_result(qm, candidates, q);
  }
  Bitmap result;
  {
    // owner.name: evaluate name in the nested engine of owner, then climb to
    // the holders; holders that are list elements report their owners.
    std::shared_ptr<IndexAPI> nested = qm.nested_if_any();
    if (!nested) return Bitmap();
    QueryExpr inner = QueryExpr::leaf(q.op, *parts.rest, q.values);
    FilteredIndexData matched = nested->reduced_query(inner);
    result = nested->get_parent_from_ids(matched.allowed_items);
  }
  qm.unmask_ids(result);
  return result;
}

[[gnu::noinline]] Bitmap evaluate_ne(const QueryMapTable& maps, const Bitmap& candidates, const QueryExpr& q) {
  QueryExpr eq = QueryExpr::leaf(Op::Eq, q.attr, q.values);
  return candidates - evaluate_query(maps, candidates, eq);
}

}  // namespace

// Recursive over inner nodes: the depth of a tree is bounded (kMaxQueryDepth),
// and so is the C stack this uses.
Bitmap evaluate_query(const QueryMapTable& maps, const Bitmap& candidates, const QueryExpr& q) {
  switch (q.op) {
    case Op::And: {
      std::vector<const QueryExpr*> members;
      members.reserve(q.children.size());
      for (const QueryPtr& c : q.children) members.push_back(c.get());
      return evaluate_and_queries_vec(maps, candidates, std::move(members));
    }
    case Op::Or: {
      Bitmap out;
      for (const QueryPtr& c : q.children) out |= evaluate_query(maps, candidates, *c);
      return out;
    }
    case Op::Not:
      return candidates - evaluate_query(maps, candidates, *q.children[0]);
    case Op::Ne:
      return evaluate_ne(maps, candidates, q);
    default:
      return evaluate_leaf(maps, candidates, q);
  }
}

// The first member runs against `base` itself, not a copy of it (a copy of
// an index's members costs what the index holds), and its result is cut to
// `base` (the small side in place: that costs what the result holds). Every
// later member runs against the running result.
Bitmap evaluate_and_queries_vec(const QueryMapTable& maps, const Bitmap& base, std::vector<const QueryExpr*> queries) {
  if (queries.empty()) return base.clone();
  auto by_rank = [](const QueryExpr* a, const QueryExpr* b) { return rank(a->op) < rank(b->op); };
  if (queries.size() > 16) {
    std::stable_sort(queries.begin(), queries.end(), by_rank);
  } else {
    // Stable insertion sort for the usual few members: std::stable_sort
    // allocates a buffer on every call.
    for (size_t i = 1; i < queries.size(); ++i) {
      const QueryExpr* q = queries[i];
      size_t j = i;
      for (; j > 0 && by_rank(q, queries[j - 1]); --j) queries[j] = queries[j - 1];
      queries[j] = q;
    }
  }
  Bitmap result = evaluate_query(maps, base, *queries[0]);
  result &= base;
  // No early exit on an empty result: a later `bt` with a non-numeric bound
  // must still fail.
  for (size_t i = 1; i < queries.size(); ++i) result &= evaluate_query(maps, result, *queries[i]);
  return result;
}

Bitmap evaluate_filters(const QueryMapTable& maps, const Bitmap& base, const FilterMap& filters) {
  std::vector<QueryExpr> eqs;
  eqs.reserve(std::max<size_t>(4, filters.size()));
  for (const auto& [path, value] : filters) eqs.push_back(QueryExpr::leaf(Op::Eq, path, {value}));
  std::vector<const QueryExpr*> members;
  for (const QueryExpr& e : eqs) members.push_back(&e);
  return evaluate_and_queries_vec(maps, base, std::move(members));
}

namespace {

// Whether every id of `r` is in `base`, told from four numbers: `base` is one
// dense run of ids (an index loaded with fresh objects and never reduced)
// and r's span lies inside it. Saves the cut of a hit-sized answer (about a
// tenth of a 1,400-hit prefix question over 1,000,000 objects).
bool within_run(const Bitmap& r, const Bitmap& base) {
  if (r.empty()) return true;
  if (base.empty()) return false;
  const uint32_t lo = base.minimum(), hi = base.maximum();
  return r.minimum() >= lo && r.maximum() <= hi && base.cardinality() == uint64_t{hi} - lo + 1;
}

// The ids of `base` that satisfy the condition: a result holds members of the
// index or view asked, never other ids a leaf may have found. A conjunction
// or a negation answers inside its candidates already; the cut of any other
// answer costs what that answer holds, not what `base` holds.
Bitmap select(const QueryMapTable& maps, const Bitmap& base, const QueryExpr& query) {
  Bitmap r = evaluate_query(maps, base, query);
  if (query.op != Op::And && query.op != Op::Not && query.op != Op::Ne && !within_run(r, base)) r &= base;
  return r;
}
// A conjunction starts from `base`, so its result is already inside it.
Bitmap select(const QueryMapTable& maps, const Bitmap& base, const FilterMap& filters) {
  return evaluate_filters(maps, base, filters);
}

// Lock order: query_maps, then the engine's members.
template <typename Condition>
FilteredIndexData narrow(const IndexAPI& engine, const Condition& condition) {
  auto maps = engine.query_maps->read();
  auto members = engine.allowed_items->read();
  // The removal epoch read while the members are: a reduction empties slots
  // only after it has narrowed the members, which this read lock holds back.
  const uint64_t epoch = engine.items->read()->epoch();
  return FilteredIndexData(engine.query_maps, engine.items, select(*maps, *members, condition), epoch);
}

// Only the ids that still count: a reused id must not match for the view.
// A condition decides id by id, so the ids that no longer count are dropped
// from the answer (a check per id answered) rather than from the whole view
// before it is asked (a check per id of the view, on every question after a
// removal). The new view keeps the older epoch, so later removals are caught
// too.
template <typename Condition>
FilteredIndexData narrow(const FilteredIndexData& view, const Condition& condition) {
  auto maps = view.query_maps->read();
  FilteredIndexData out(view.query_maps, view.items, select(*maps, view.allowed_items, condition), view.epoch);
  if (std::optional<Bitmap> live = out.live_ids(*view.items->read())) out.allowed_items = std::move(*live);
  return out;
}

}  // namespace

FilteredIndexData IndexAPI::reduced_query(const QueryExpr& query) const { return narrow(*this, query); }
FilteredIndexData IndexAPI::reduced(const FilterMap& filters) const { return narrow(*this, filters); }
FilteredIndexData FilteredIndexData::reduced_query(const QueryExpr& query) const { return narrow(*this, query); }
FilteredIndexData FilteredIndexData::reduced(const FilterMap& filters) const { return narrow(*this, filters); }

}  // namespace quillon
