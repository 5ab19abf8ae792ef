// Taking objects out of an engine: one object (Index.remove / discard), or
// every member a query does not select (Index.reduce_query).
//
// Removing one object costs what assigning each of its attributes costs: its
// values are looked up in the attribute map and removed from the structures
// that hold them, nothing else is walked. The children it held (Indexable
// values, also inside lists) leave their nested engines only when no other
// holder refers to them, one child at a time and with no object lock held
// (a child may hold its holder), so a chain of any depth uses no C stack.
#include <exception>
#include <utility>
#include <vector>

#include "engine/index.h"
#include "engine/query.h"
#include "engine/query_ops.h"

namespace quillon {

bool IndexAPI::remove_object(IndexableState* state) {
  Orphans orphans;
  bool removed;
  {
    auto attrs = state->attributes.lock(kCannotRead);
    removed = take_out(state->id, *attrs, false, orphans);
  }
  release_orphans(orphans);
  return removed;
}

void IndexAPI::release_orphans(Orphans& orphans) {
  while (!orphans.empty()) {
    auto [engine, child] = std::move(orphans.back());
    orphans.pop_back();
    // The handle keeps the child, and so its state, alive once the slot's
    // lock is released (another thread may empty the slot meanwhile).
    SharedPy keep;
    {
      auto table = engine->items->read();
      const StoredItem* item = table->find(child);
      if (item == nullptr || item->is_placeholder()) continue;
      keep = item->python_handle;
    }
    auto attrs = state_of(keep.get())->attributes.lock(kCannotRead);
    engine->take_out(child, *attrs, true, orphans);
  }
}

bool IndexAPI::take_out(uint32_t id, const AttributeMap& attrs, bool unless_held, Orphans& orphans) {
  // Shared with insertions and assignments (they hold the object's mutex,
  // which the caller holds too, so none of them runs for this object now);
  // exclusive reductions and bulk loads wait.
  auto gate = writers.shared();
  // A holder may have referred to the child again since it was queued: its
  // pair is recorded before its insertion, which waits for the child's mutex.
  if (unless_held && paths->read()->has_parents(id)) return false;
  {
    // Membership first: from here on no query finds the object, also not
    // through a negation while its values are going.
    auto members = allowed_items->write();
    if (!members->contains(id)) return false;
    members->remove(id);
  }
  // Each value as an assignment removes it; the children left without a
  // holder go to `orphans`. remove_index takes the read lock of query_maps
  // itself (never twice).
  attrs.for_each(
      [&](uint32_t attr_id, const AttrValue& value) { remove_index(id, attr_id, value.engine_value(), orphans); });
  // Last, as add_object fills it first: the Python reference goes (deferred,
  // the GIL is not held).
  // A new removal epoch: views made before no longer count the slot.
  items->write()->remove(Bitmap{id});
  return true;
}

void IndexAPI::reduce_query(const QueryExpr& query) {
  // As reduce: the kept set is evaluated with insertions already held back.
  auto gate = writers.exclusive();
  Bitmap keep;
  std::exception_ptr failure;
  try {
    auto maps = query_maps->read();
    auto members = allowed_items->read();
    keep = evaluate_query(*maps, *members, query);
    keep &= *members;
  } catch (...) {
    // A query can fail (bt with a bound that is not a number) before it
    // changed anything: the gate is released normally, not left poisoned
    // by the unwinding.
    failure = std::current_exception();
  }
  if (failure) {
    { auto released = std::move(gate); }
    std::rethrow_exception(failure);
  }
  trim_tree(keep, std::move(gate), false);
}

}  // namespace quillon
