#include "engine/ordering.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "core/structures/string_interner/string_interner.h"
#include "engine/query.h"
#include "engine/query_ops.h"

namespace quillon {

bool QueryMap::walk_ordered(bool descending, absl::FunctionRef<bool(const WalkedValue&, const IdGroup&)> f) const {
  // Lock order: strings, then numbers. Both are held for the whole walk, so
  // an assignment moving an id from a number to a string is seen before or
  // after, never both.
  auto strings = strings_.read();
  auto numbers = numbers_.read();
  auto walk_numbers = [&] {
    return numbers->order.walk(descending, [&](OrderedKey key, const IdGroup& g) {
      return f(WalkedValue{WalkedValue::kNumber, key, {}}, g);
    });
  };
  // "" sorts before every other string and has no entry in the dictionary.
  auto walk_empties = [&] {
    return strings->empties.empty() || f(WalkedValue{WalkedValue::kText, 0, {}}, IdGroup{{}, &strings->empties});
  };
  auto walk_texts = [&] {
    return strings->dictionary.walk(descending, [&](std::string_view text, const IdGroup& g) {
      return f(WalkedValue{WalkedValue::kText, 0, text}, g);
    });
  };
  auto walk_clock = [&](Clock clock) {
    const NumberOrder* order = numbers->moment_order(clock);
    return order == nullptr || order->walk(descending, [&](OrderedKey key, const IdGroup& g) {
      return f(WalkedValue{WalkedValue::kMoment, key, {}, clock}, g);
    });
  };
  if (descending) {
    return walk_clock(Clock::kAware) && walk_clock(Clock::kNaive) && walk_clock(Clock::kDate) && walk_texts() &&
           walk_empties() && walk_numbers();
  }
  return walk_numbers() && walk_empties() && walk_texts() && walk_clock(Clock::kDate) && walk_clock(Clock::kNaive) &&
         walk_clock(Clock::kAware);
}

namespace {

// The ids an ordering answers from: an engine's members, or a view's
// selection, whose ids are tested against the item table once removals
// happened since the view was made (`stale`).
struct Selection {
  const Bitmap& ids;
  const ItemTable* stale = nullptr;
  uint64_t epoch = 0;

  bool still_counts(uint32_t id) const { return stale == nullptr || stale->held_since(id, epoch); }
  bool counts(uint32_t id) const { return ids.contains(id) && still_counts(id); }
};

// f(id) for the ids of `b`, ascending, until f returns false (then false).
template <typename F>
bool each_until(const Bitmap& b, F&& f) {
  roaring_uint32_iterator_t it;
  roaring_init_iterator(b.raw(), &it);
  uint32_t buf[256];
  for (;;) {
    const uint32_t n = roaring_read_uint32_iterator(&it, buf, 256);
    for (uint32_t i = 0; i < n; ++i)
      if (!f(buf[i])) return false;
    if (n < 256) return true;
  }
}

// The slice [offset, offset + limit) of the ids met group by group, keeping
// only those of the selection.
class Cut {
 public:
  Cut(const Selection& sel, uint64_t offset, uint64_t limit) : sel_(sel), skip_(offset), limit_(limit) {
    out_.reserve(std::min<uint64_t>(limit, std::min<uint64_t>(sel.ids.cardinality(), 1 << 16)));
  }

  bool full() const { return out_.size() >= limit_; }

  // Takes the selected ids of one group (ascending); false once full.
  bool take(const IdGroup& g) {
    if (full()) return false;
    if (g.bitmap == nullptr) {
      for (uint32_t id : g.ids)
        if (sel_.counts(id) && !push(id)) return false;
      return true;
    }
    // A large group inside the offset is skipped whole: one intersection
    // count, not one test per id.
    if (skip_ > 0 && sel_.stale == nullptr) {
      const uint64_t n = roaring_bitmap_and_cardinality(g.bitmap->raw(), sel_.ids.raw());
      if (n <= skip_) {
        skip_ -= n;
        return true;
      }
    }
    const Bitmap both = *g.bitmap & sel_.ids;
    return each_until(both, [&](uint32_t id) { return !sel_.still_counts(id) || push(id); });
  }

  std::vector<uint32_t> release() && { return std::move(out_); }
  const std::vector<uint32_t>& taken() const { return out_; }

 private:
  bool push(uint32_t id) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    out_.push_back(id);
    return out_.size() < limit_;
  }

  const Selection& sel_;
  uint64_t skip_;
  const uint64_t limit_;
  std::vector<uint32_t> out_;
};

// Calls f(group) for the selected ids of every ordered value at `attr`, in
// order; each group holds ids of the top engine. For a dotted path the
// deepest engine's values are walked and each group is mapped up to the
// holders, level by level, through the nested engines' holder -> child pairs
// and cut to each level's members: a holder that is a list, tuple or set
// element is no member there, so an object whose value on the way is a
// container has no ordered value (it comes last). Returns false when f
// stopped the walk.
template <typename F>
bool walk_groups(const QueryMapTable& maps, const Selection& sel, const ShortString& attr, bool descending, F&& f) {
  std::vector<PathLevel> levels;
  const QueryMap* qm = open_path(maps, attr, levels);
  if (qm == nullptr) return true;
  if (levels.empty()) return qm->walk_ordered(descending, [&](const WalkedValue&, const IdGroup& g) { return f(g); });
  const Bitmap& deepest = *levels.back().members;
  return qm->walk_ordered(descending, [&](const WalkedValue&, const IdGroup& g) {
    Bitmap ids = g.bitmap != nullptr ? *g.bitmap & deepest : Bitmap(g.ids);
    if (g.bitmap == nullptr) ids &= deepest;
    for (size_t i = levels.size(); i-- > 0 && !ids.empty();) {
      Bitmap holders = levels[i].engine->get_parent_from_ids(ids);
      holders &= i > 0 ? *levels[i - 1].members : sel.ids;
      ids = std::move(holders);
    }
    return ids.empty() || f(IdGroup{{}, &ids});
  });
}

std::vector<uint32_t> run(const QueryMapTable& maps, const Selection& sel, const OrderRequest& r) {
  if (r.limit == 0) return {};
  Cut cut(sel, r.offset, r.limit);
  const bool walked_all = walk_groups(maps, sel, r.attr, r.descending, [&](const IdGroup& g) { return cut.take(g); });
  if (walked_all && !cut.full()) {
    // Every ordered value was walked: the rest of the selection has none.
    // Collecting what had one costs what the walk cost. An id taken above
    // is never taken again (a concurrent assignment may have changed its
    // value between the two walks).
    Bitmap valued(std::span<const uint32_t>(cut.taken()));
    walk_groups(maps, sel, r.attr, false, [&](const IdGroup& g) {
      if (g.bitmap != nullptr) {
        valued |= *g.bitmap;
      } else {
        valued.add_many(g.ids);
      }
      return true;
    });
    const Bitmap rest = sel.ids - valued;
    cut.take(IdGroup{{}, &rest});
  }
  return std::move(cut).release();
}

// f(maps, selection) with the maps, and the members of an index or the item
// table a view checks its ids against, read-locked (in that order).
template <typename F>
auto with_selection(const IndexAPI& engine, F&& f) {
  auto maps = engine.query_maps->read();
  auto members = engine.allowed_items->read();
  return f(*maps, Selection{*members});
}
// A view's ids count unchecked while nothing was removed since it was made.
template <typename F>
auto with_selection(const FilteredIndexData& view, F&& f) {
  auto maps = view.query_maps->read();
  auto table = view.items->read();
  const ItemTable* stale = table->epoch() == view.epoch ? nullptr : &*table;
  return f(*maps, Selection{view.allowed_items, stale, view.epoch});
}

}  // namespace

std::vector<uint32_t> order_ids(const IndexAPI& engine, const OrderRequest& request) {
  return with_selection(engine, [&](const QueryMapTable& maps, const Selection& sel) { return run(maps, sel, request); });
}

std::vector<uint32_t> order_ids(const FilteredIndexData& view, const OrderRequest& request) {
  return with_selection(view, [&](const QueryMapTable& maps, const Selection& sel) { return run(maps, sel, request); });
}

Bitmap QueryMap::bool_ids(bool value) const {
  auto g = bools_.read();
  return *g ? (*g)->part(value).bitmap().clone() : Bitmap();
}

namespace {

// How many ids of `ids` count for the selection: one intersection
// cardinality, or a check per id of the intersection for a view whose
// objects may have been removed since it was made.
uint64_t count_selected(const Bitmap& ids, const Selection& sel) {
  if (sel.stale == nullptr) return roaring_bitmap_and_cardinality(ids.raw(), sel.ids.raw());
  uint64_t n = 0;
  (ids & sel.ids).for_each([&](uint32_t id) { n += sel.still_counts(id) ? 1 : 0; });
  return n;
}

std::vector<ValueCount> run_counts(const QueryMapTable& maps, const Selection& sel, const ShortString& attr) {
  std::vector<PathLevel> levels;
  const QueryMap* qm = open_path(maps, attr, levels);
  if (qm == nullptr) return {};
  const bool elements = qm->holds_elements();
  // A bool is equal to the number 0 or 1 (False == 0 == -0.0, True == 1.0),
  // so it counts with that number when one is held.
  const Bitmap falses = qm->bool_ids(false), trues = qm->bool_ids(true);
  const OrderedKey zero = ordered_key(int64_t{0}), one = ordered_key(int64_t{1});
  bool false_merged = falses.empty(), true_merged = trues.empty();
  std::vector<ValueCount> out;
  // For a dotted path, the holders of each value in the deepest engine:
  // mapped up to the top once the walk has released that engine's locks.
  std::vector<Bitmap> pending;
  // Takes the stored ids of one value (element ids mapped to their holders).
  auto add = [&](ValueCount v, Bitmap ids) {
    if (elements) qm->unmask_ids(ids);
    if (levels.empty()) {
      v.count = count_selected(ids, sel);
      if (v.count > 0) out.push_back(std::move(v));
      return;
    }
    ids &= *levels.back().members;
    if (ids.empty()) return;
    out.push_back(std::move(v));
    pending.push_back(std::move(ids));
  };
  qm->walk_ordered(false, [&](const WalkedValue& w, const IdGroup& g) {
    ValueCount v;
    bool merge = false;
    if (w.kind == WalkedValue::kText) {
      v.kind = ValueCount::kText;
      v.text.assign(w.text);
    } else if (w.kind == WalkedValue::kMoment) {
      v.kind = ValueCount::kMoment;
      v.key = w.key;
      v.clock = w.clock;
    } else {
      v.kind = ValueCount::kNumber;
      v.key = w.key;
      merge = (w.key == zero && !falses.empty()) || (w.key == one && !trues.empty());
    }
    if (!merge && !elements && levels.empty()) {
      // The common case: the group's ids are the holders; none is copied.
      if (g.bitmap != nullptr) {
        v.count = count_selected(*g.bitmap, sel);
      } else {
        for (uint32_t id : g.ids) v.count += sel.counts(id) ? 1 : 0;
      }
      if (v.count > 0) out.push_back(std::move(v));
      return true;
    }
    Bitmap ids = g.bitmap != nullptr ? g.bitmap->clone() : Bitmap(g.ids);
    if (merge && w.key == zero) {
      ids |= falses;
      false_merged = true;
    } else if (merge) {
      ids |= trues;
      true_merged = true;
    }
    add(std::move(v), std::move(ids));
    return true;
  });
  for (const bool flag : {false, true}) {
    if (flag ? true_merged : false_merged) continue;
    ValueCount v;
    v.kind = ValueCount::kBool;
    v.flag = flag;
    add(std::move(v), (flag ? trues : falses).clone());
  }
  if (levels.empty()) return out;
  // Up the path as a query's answer goes, every value at once.
  climb_path(levels, pending);
  std::vector<ValueCount> counted;
  for (size_t k = 0; k < out.size(); ++k) {
    out[k].count = count_selected(pending[k], sel);
    if (out[k].count > 0) counted.push_back(std::move(out[k]));
  }
  return counted;
}

}  // namespace

std::vector<ValueCount> value_counts(const IndexAPI& engine, const ShortString& attr) {
  return with_selection(engine, [&](const QueryMapTable& maps, const Selection& sel) { return run_counts(maps, sel, attr); });
}

std::vector<ValueCount> value_counts(const FilteredIndexData& view, const ShortString& attr) {
  return with_selection(view, [&](const QueryMapTable& maps, const Selection& sel) { return run_counts(maps, sel, attr); });
}

}  // namespace quillon
