#include "engine/query_ops.h"

#include <absl/container/inlined_vector.h>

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

// Keeps the ids of `r` that `base` holds; no cut when base's runs are seen
// to cover r (an index's members: see Bitmap::covers).
void cut_to(Bitmap& r, const Bitmap& base) {
  if (!base.covers(r)) r &= base;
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
    cut_to(*walked, candidates);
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
// already mapped to their holders. `op` is the leaf's own, or Eq for a Ne.
// An equality may come cut to the candidates already (see eq_raw), so a
// narrow running result asks a broad value for what it holds of it.
Bitmap leaf_result(const QueryMap& qm, const Bitmap& candidates, const QueryExpr& q, Op op) {
  Bitmap r;
  switch (op) {
    case Op::Eq:
      r = qm.eq_raw(q.values[0], qm.holds_elements() ? nullptr : &candidates);
      break;
    case Op::In: {
      // Mapping element ids to holders and the cut to the candidates go id
      // by id, so both are done once on the union rather than per value.
      const Bitmap* within = qm.holds_elements() ? nullptr : &candidates;
      for (const PyValue& v : q.values) r |= qm.eq_raw(v, within);
      qm.unmask_ids(r);
      r &= candidates;
      return r;
    }
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le: {
      // A str operand: the strings in Python's order (and the elements that
      // are strings, mapped to their holders below).
      if (q.values[0].kind() == kStr) {
        r = qm.text_range_raw(op, std::get<ShortString>(q.values[0].primitave).view());
        break;
      }
      // A date or datetime operand: the values of its clock.
      if (q.values[0].kind() == kMoment) {
        r = qm.moment_range_raw(op, std::get<Moment>(q.values[0].primitave));
        break;
      }
      QueryMap::CompareFn fn = op == Op::Gt   ? &NumericalBitmap::get_gt_into_base
                               : op == Op::Ge ? &NumericalBitmap::get_gte_into_base
                               : op == Op::Lt ? &NumericalBitmap::get_lt_into_base
                                              : &NumericalBitmap::get_lte_into_base;
      return compare_with_elements(
          qm, candidates, q, [&](const Bitmap& c) { return qm.compare_raw(q.values[0], c, fn); });
    }
    case Op::Bt:
      if (q.values[0].kind() == kStr && q.values[1].kind() == kStr) {
        r = qm.text_range_raw(op, std::get<ShortString>(q.values[0].primitave).view(),
                              std::get<ShortString>(q.values[1].primitave).view());
        break;
      }
      // Two dates or datetimes: a range of one clock (of different clocks,
      // nothing: Python orders neither a date against a datetime nor naive
      // against aware).
      if (q.values[0].kind() == kMoment && q.values[1].kind() == kMoment) {
        r = qm.moment_range_raw(op, std::get<Moment>(q.values[0].primitave), &std::get<Moment>(q.values[1].primitave));
        break;
      }
      // A map emptied by removals stands for an attribute this index no
      // longer has: no failure for a non-numeric range there, as for no map.
      if (!(q.values[0].is_number() && q.values[1].is_number()) && qm.is_empty()) return Bitmap();
      return compare_with_elements(
          qm, candidates, q, [&](const Bitmap& c) { return qm.between_raw(q.values[0], q.values[1], c); });
    case Op::StartsWi:
    case Op::EndsWi:
    case Op::Contains:
      r = qm.string_raw(q.values[0], op);
      break;
    default:
      fail("not a leaf");
  }
  qm.unmask_ids(r);
  return r;
}

// A leaf: on the attribute itself, or on a dotted path ("owner.name": name in
// the nested engine of owner, then up to the holders; holders that are list
// elements report their owners). The path is walked down and back up in
// loops, one level per nested engine, with no recursion.
Bitmap evaluate_leaf(const QueryMapTable& maps, const Bitmap& candidates, const QueryExpr& q, Op op) {
  std::vector<PathLevel> levels;
  const QueryMap* qm = open_path(maps, q.attr, levels);
  if (qm == nullptr) return Bitmap();  // no object here ever had it
  if (levels.empty()) return leaf_result(*qm, candidates, q, op);
  // The leaf among the deepest engine's members, then each level's answer
  // mapped to the holders above it, cut to the members there (the top's cut
  // is the caller's). A level's locks go before the map above it maps list
  // elements to their holders: that map's locks rank before them.
  const Bitmap& deepest = *levels.back().members;
  Bitmap r = leaf_result(*qm, deepest, q, op);
  cut_to(r, deepest);
  climb_path(levels, {&r, 1});
  return r;
}

// A leaf, or a Ne: the candidates without what the equality finds.
Bitmap evaluate_leaflike(const QueryMapTable& maps, const Bitmap& candidates, const QueryExpr& q) {
  if (q.op == Op::Ne) return candidates - evaluate_leaf(maps, candidates, q, Op::Eq);
  return evaluate_leaf(maps, candidates, q, q.op);
}

// Recursion-free evaluation. A tree of inner nodes is walked with an explicit
// stack of frames (one per open And, Or or Not, reserved to the tree's depth
// so frames never move), and a dotted path descends its nested engines in a
// loop: neither uses C stack per level, so a query of any accepted depth runs
// on a thread with a small stack (threading.stack_size(128 KiB) included), and
// a path as deep as a chain of nested objects runs at any depth.

// Orders a conjunction's members cheapest kind first, stably.
void order_members(std::vector<const QueryExpr*>& queries) {
  auto by_rank = [](const QueryExpr* a, const QueryExpr* b) { return rank(a->op) < rank(b->op); };
  if (queries.size() > 16) {
    std::stable_sort(queries.begin(), queries.end(), by_rank);
    return;
  }
  // Stable insertion sort for the usual few members: std::stable_sort
  // allocates a buffer on every call.
  for (size_t i = 1; i < queries.size(); ++i) {
    const QueryExpr* q = queries[i];
    size_t j = i;
    for (; j > 0 && by_rank(q, queries[j - 1]); --j) queries[j] = queries[j - 1];
    queries[j] = q;
  }
}

// Whether a node is answered without opening a frame: leaves, and Ne (a
// leaf's equality taken from the candidates).
bool is_leaflike(const QueryExpr& q) { return q.op != Op::And && q.op != Op::Or && q.op != Op::Not; }

// One open inner node. A conjunction runs its first member against its
// candidates and every later one against the running result (`acc`); a
// disjunction unites what its members find among its candidates; a negation
// takes its child's answer from its candidates.
struct Frame {
  Op op;
  const Bitmap* candidates;
  std::vector<const QueryExpr*> members;  // in evaluation order
  size_t next = 0;                        // members handed out so far
  Bitmap acc;
  bool started = false;  // a conjunction's `acc` holds its running result

  // The candidates of the member about to be handed out.
  const Bitmap& member_candidates() const { return op == Op::And && started ? acc : *candidates; }
  // Takes the answer of member `next - 1`.
  void absorb(Bitmap r) {
    switch (op) {
      case Op::And:
        if (!started) {
          acc = std::move(r);
          acc &= *candidates;
          started = true;
        } else {
          acc &= r;
        }
        break;
      case Op::Or: acc |= r; break;
      default: acc = *candidates - r; break;  // Not
    }
  }
  // The node's answer once every member is in.
  Bitmap finish() {
    if (op == Op::And && !started) return candidates->clone();
    return std::move(acc);
  }
};

// Whether a conjunction member is answered by looking its values up (Eq,
// In): its cost follows its answer whatever the candidates, so it is asked
// before the members whose cost follows their candidates.
bool is_lookup(const QueryExpr& q) { return q.op == Op::Eq || q.op == Op::In; }

// How many ids a lookup on the attribute itself finds, counted without
// making the set: an equality or membership of numbers, strings, bools or
// dates. Nothing for a dotted path or other values.
std::optional<uint64_t> lookup_size(const QueryMapTable& maps, const QueryExpr& q) {
  if (std::string_view(q.attr.view()).find('.') != std::string_view::npos) return std::nullopt;
  const QueryMap* qm = find_map(maps, q.attr.view());
  if (qm == nullptr) return 0;
  uint64_t n = 0;
  for (const PyValue& v : q.values) {
    std::optional<uint64_t> count = qm->eq_count(v);
    if (!count) return std::nullopt;
    n += *count;
  }
  return n;
}

// Starts a conjunction: its lookups are answered first, smallest first, and
// the other members run, cheapest kind first, against that result. A lookup
// whose size is counted without its set (see lookup_size) is answered in its
// turn against the running result, so a broad value beside a narrow one
// costs what the narrow one holds (a customer among every paid order); the
// others are answered first and their sizes read from the answers. So a
// narrow lookup beside broad members (a date among every order of a broad
// status, a range over most quantities) sets the candidates of the members
// that follow, whatever the order it was written in. Every member is still
// evaluated: a later range with a non-numeric bound must still fail.
void start_conjunction(const QueryMapTable& maps, Frame& f) {
  auto rest = std::stable_partition(f.members.begin(), f.members.end(),
                                    [](const QueryExpr* m) { return is_lookup(*m); });
  const size_t lookups = static_cast<size_t>(rest - f.members.begin());
  if (lookups == 0) return;
  struct Lookup {
    uint64_t size;
    const QueryExpr* query;
    std::optional<Bitmap> answer;  // made up front when its size cannot be counted
  };
  absl::InlinedVector<Lookup, 4> by_size;
  for (size_t i = 0; i < lookups; ++i) {
    const QueryExpr& q = *f.members[i];
    if (std::optional<uint64_t> n = lookup_size(maps, q)) {
      by_size.push_back(Lookup{*n, &q, std::nullopt});
    } else {
      Bitmap r = evaluate_leaflike(maps, *f.candidates, q);
      const uint64_t size = r.cardinality();
      by_size.push_back(Lookup{size, &q, std::move(r)});
    }
  }
  // Stable insertion sort: a handful of lookups (std::stable_sort takes a
  // heap buffer for any count).
  for (size_t i = 1; i < by_size.size(); ++i)
    for (size_t j = i; j > 0 && by_size[j].size < by_size[j - 1].size; --j) std::swap(by_size[j], by_size[j - 1]);
  for (Lookup& l : by_size)
    f.absorb(l.answer ? std::move(*l.answer) : evaluate_leaflike(maps, f.member_candidates(), *l.query));
  f.members.erase(f.members.begin(), rest);
}

Frame open_frame(const QueryMapTable& maps, const QueryExpr& q, const Bitmap& candidates) {
  Frame f{q.op, &candidates, {}, 0, Bitmap()};
  f.members.reserve(q.children.size());
  for (const QueryPtr& c : q.children) f.members.push_back(c.get());
  if (q.op == Op::And) {
    order_members(f.members);
    start_conjunction(maps, f);
  }
  return f;
}

// Runs `root` (an open frame) to its answer. `depth` bounds the frames that
// can be open at once.
Bitmap run_frames(const QueryMapTable& maps, Frame root, uint32_t depth) {
  std::vector<Frame> stack;
  stack.reserve(std::max<uint32_t>(depth, 1));
  stack.push_back(std::move(root));
  for (;;) {
    Frame& f = stack.back();
    if (f.next < f.members.size()) {
      const QueryExpr& member = *f.members[f.next];
      const Bitmap& candidates = f.member_candidates();
      ++f.next;
      if (is_leaflike(member)) {
        f.absorb(evaluate_leaflike(maps, candidates, member));
      } else {
        stack.push_back(open_frame(maps, member, candidates));  // reserved: `f` stays valid
      }
      continue;
    }
    Bitmap done = f.finish();
    stack.pop_back();
    if (stack.empty()) return done;
    stack.back().absorb(std::move(done));
  }
}

}  // namespace

const QueryMap* find_map(const QueryMapTable& maps, std::string_view name) {
  std::optional<uint32_t> attr_id = INTERNER().find(name);
  return attr_id ? maps.find(*attr_id) : nullptr;
}

const QueryMap* open_path(const QueryMapTable& maps, const ShortString& attr, std::vector<PathLevel>& levels) {
  AttrParts step = attr_parts(attr);
  const QueryMap* qm = find_map(maps, step.head.view());
  if (qm == nullptr || !step.rest) return qm;
  std::string_view rest = step.rest->view();
  levels.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '.')) + 1);
  for (;;) {
    std::shared_ptr<IndexAPI> nested = qm->nested_if_any();
    if (!nested) return nullptr;
    auto nested_maps = nested->query_maps->read();
    auto members = nested->allowed_items->read();
    const size_t dot = rest.find('.');
    const QueryMap* below = find_map(*nested_maps, rest.substr(0, dot));
    if (below == nullptr) return nullptr;
    levels.push_back(PathLevel{std::move(nested), std::move(nested_maps), std::move(members), qm});
    qm = below;
    if (dot == std::string_view::npos) return qm;
    rest.remove_prefix(dot + 1);
  }
}

void climb_path(std::vector<PathLevel>& levels, std::span<Bitmap> sets) {
  while (!levels.empty()) {
    std::shared_ptr<IndexAPI> engine = std::move(levels.back().engine);
    const QueryMap* above = levels.back().above;
    levels.pop_back();  // this level's locks go before `above` is read
    for (Bitmap& ids : sets) {
      if (ids.empty()) continue;
      ids = engine->get_parent_from_ids(ids);
      above->unmask_ids(ids);
      if (levels.empty()) continue;
      const Bitmap& members = *levels.back().members;
      cut_to(ids, members);
    }
  }
}

Bitmap evaluate_query(const QueryMapTable& maps, const Bitmap& candidates, const QueryExpr& q) {
  if (is_leaflike(q)) return evaluate_leaflike(maps, candidates, q);
  return run_frames(maps, open_frame(maps, q, candidates), q.depth);
}

// The first member runs against `base` itself, not a copy of it (a copy of
// an index's members costs what the index holds), and its result is cut to
// `base` (the small side in place: that costs what the result holds). Every
// later member runs against the running result. No early exit on an empty
// result: a later `bt` with a non-numeric bound must still fail.
Bitmap evaluate_and_queries_vec(const QueryMapTable& maps, const Bitmap& base, std::vector<const QueryExpr*> queries) {
  uint32_t depth = 1;
  for (const QueryExpr* q : queries) depth = std::max(depth, q->depth + 1);
  order_members(queries);
  Frame f{Op::And, &base, std::move(queries), 0, Bitmap()};
  start_conjunction(maps, f);
  return run_frames(maps, std::move(f), depth);
}

Bitmap evaluate_filters(const QueryMapTable& maps, const Bitmap& base, const FilterMap& filters) {
  std::vector<QueryExpr> eqs;
  eqs.reserve(std::max<size_t>(4, filters.size()));
  for (const auto& [path, value] : filters) eqs.push_back(QueryExpr::leaf(Op::Eq, path, {value}));
  std::vector<const QueryExpr*> members;
  members.reserve(eqs.size());
  for (const QueryExpr& e : eqs) members.push_back(&e);
  return evaluate_and_queries_vec(maps, base, std::move(members));
}

namespace {

// The ids of `base` that satisfy the condition: a result holds members of the
// index or view asked, never other ids a leaf may have found. A conjunction
// or a negation answers inside its candidates already; the cut of any other
// answer costs what that answer holds, not what `base` holds.
Bitmap select(const QueryMapTable& maps, const Bitmap& base, const QueryExpr& query) {
  Bitmap r = evaluate_query(maps, base, query);
  if (query.op != Op::And && query.op != Op::Not && query.op != Op::Ne) cut_to(r, base);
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
