#include "engine/index.h"

#include <algorithm>
#include <csignal>
#include <deque>

#include "core/base/failure.h"
#include "engine/filtered_index.h"
#include "core/id_alloc.h"
#include "engine/query.h"
#include "engine/query_ops.h"

namespace quillon {

namespace {

template <typename T>
std::shared_ptr<RwLock<T>> ranked(LockRank rank, const char* name, uint32_t depth) {
  return std::make_shared<RwLock<T>>(LockSpec{rank, name, depth});
}

}  // namespace

QueryMapTable::QueryMapTable() = default;
QueryMapTable::~QueryMapTable() = default;

QueryMap& QueryMapTable::get_or_create(uint32_t attr_id, IndexAPI& owner) {
  std::unique_ptr<QueryMap>& slot = maps_[attr_id];
  if (!slot) slot = std::make_unique<QueryMap>(owner);
  return *slot;
}

void QueryMapTable::erase(uint32_t attr_id) { maps_.erase(attr_id); }

IndexAPI::IndexAPI(std::weak_ptr<IndexAPI> parent_engine, uint32_t engine_depth)
    : depth(engine_depth),
      query_maps(ranked<QueryMapTable>(LockRank::kQueryMaps, "query_maps", depth)),
      items(ranked<ItemTable>(LockRank::kItems, "items", depth)),
      allowed_items(ranked<Bitmap>(LockRank::kAllowedItems, "allowed_items", depth)),
      paths(ranked<PathTable>(LockRank::kPaths, "paths", depth)),
      parent(std::move(parent_engine)) {}

IndexAPI::~IndexAPI() = default;

const IndexAPI& default_index() {
  // Never destroyed: index lists compare against its address for the life of the process.
  static const auto* placeholder = new std::shared_ptr<IndexAPI>(std::make_shared<IndexAPI>());
  return **placeholder;
}

template <typename F>
void IndexAPI::with_slot(uint32_t attr_id, F&& insert) {
  for (;;) {
    {
      auto maps = query_maps->read();
      if (QueryMap* qm = maps->find(attr_id)) {
        insert(*qm);
        return;
      }
    }
    // Create the map under the write lock; another thread may have done so
    // meanwhile, which get_or_create and the loop's re-check allow for.
    query_maps->write()->get_or_create(attr_id, *this);
  }
}

void IndexAPI::store_item(uint32_t id, const SharedPy& python_handle) {
  items->write()->store(id, StoredItem{python_handle});
}

void IndexAPI::add_object(uint32_t id, const SharedPy& python_handle,
                          const AttributeMap& attrs, Descent& descent, const Ancestors& ancestors) {
  for (;;) {
    {
      auto gate = writers.shared();
      if (!retired_.contains(id)) {
        // The item goes in before the membership bit: a reader holding both
        // read locks never finds a member without its stored item.
        store_item(id, python_handle);
        {
          auto members = allowed_items->write();
          members->add(id);
          // Now and then as runs, as a bulk load leaves them (see
          // Bitmap::covers): O(containers) once per 4,096 ids.
          if ((id & 4095) == 0) members->compact();
        }
        attrs.for_each([&](uint32_t attr_id, const AttrValue& value) {
          add_index(id, attr_id, value.engine_value(), descent, ancestors);
        });
        return;
      }
    }
    // An interrupted reduction retired the object: some attributes still
    // hold the values it had then (perhaps changed since, unseen while it was
    // no member). Finish that removal before it comes back. No object lock
    // but this object's is held, and trimming takes none.
    finish_removals();
  }
}

void IndexAPI::insert_object(const SharedPy& python_handle, IndexableState* state,
                             Descent& descent, const Ancestors& ancestors) {
  register_index(*state, weak_from_this());
  auto attrs = state->attributes.lock(kCannotRead);
  add_object(state->id, python_handle, *attrs, descent, ancestors);
}

void IndexAPI::add_index(uint32_t id, uint32_t attr_id, const PyValue& value, Descent& descent,
                         const Ancestors& ancestors) {
  with_slot(attr_id, [&](QueryMap& qm) { qm.insert_value(value, id, *this, descent, ancestors); });
}

void IndexAPI::remove_index(uint32_t id, uint32_t attr_id, const PyValue& old_value, Orphans& orphans) {
  {
    auto maps = query_maps->read();
    QueryMap* qm = maps->find(attr_id);
    if (qm == nullptr) return;
    qm->remove_id(old_value, id, &orphans);
    qm->drop_if_empty(old_value);
    if (!qm->is_empty()) return;
  }
  // The attribute holds nothing any more: give its memory back. Re-checked
  // under the write lock, so a concurrent insertion is never thrown away.
  auto maps = query_maps->write();
  if (QueryMap* qm = maps->find(attr_id); qm && qm->is_empty()) maps->erase(attr_id);
}

void IndexAPI::update_value(uint32_t id, uint32_t attr_id, const PyValue* old_value, const PyValue& new_value,
                            Descent& descent) {
  auto gate = writers.shared();
  // A member reduced away keeps its entry in the object's index list; its
  // values must not come back under the removed id.
  if (!allowed_items->read()->contains(id)) return;
  if (old_value != nullptr) {
    {
      // A number, string or bool replacing one of its kind moves within one
      // structure: the bits (bytes) that differ, no removal and re-insertion.
      auto maps = query_maps->read();
      if (QueryMap* qm = maps->find(attr_id); qm && qm->replace_value(*old_value, new_value, id)) return;
    }
    remove_index(id, attr_id, *old_value, descent.orphans());
  }
  add_index(id, attr_id, new_value, descent);
}

std::shared_ptr<const Bitmap> IndexAPI::enclosing_holders(uint32_t id) const {
  auto result = std::make_shared<Bitmap>();
  Bitmap frontier{id};
  std::shared_ptr<const IndexAPI> engine = shared_from_this();
  while (engine && !frontier.empty()) {
    {
      auto paths = engine->paths->read();
      frontier = paths->objects_of(paths->parents_of_many(frontier));
    }
    frontier -= *result;  // each holder once: stops on cyclic relations
    *result |= frontier;
    engine = engine->parent.lock();
  }
  return result;
}

Bitmap IndexAPI::get_parent_from_ids(const Bitmap& children) const {
  if (children.empty()) return Bitmap();
  return paths->read()->parents_of_many(children);
}

void IndexAPI::keep_only_from_bitmap(const Bitmap& keep) { trim_tree(keep, writers.exclusive(), false); }

bool IndexAPI::reduce(const FilterMap& filters, bool interruptible) {
  // The kept set is evaluated with insertions already held back, so an object
  // inserted concurrently is either fully in before the evaluation or waits.
  auto gate = writers.exclusive();
  Bitmap keep;
  {
    auto maps = query_maps->read();
    auto members = allowed_items->read();
    keep = evaluate_filters(*maps, *members, filters);
  }
  return trim_tree(keep, std::move(gate), interruptible);
}

bool IndexAPI::finish_removals(bool interruptible) {
  auto gate = writers.exclusive();
  Bitmap keep = allowed_items->read()->clone();
  return trim_tree(keep, std::move(gate), interruptible);
}

InterruptCheck::InterruptCheck(bool enabled)
    : enabled_(enabled), next_(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)) {}

bool InterruptCheck::requested() {
  if (!enabled_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  next_ = now + std::chrono::milliseconds(50);
  // Taking the GIL under engine and object locks is safe: no thread waits
  // for those locks while it holds the GIL, and nothing here waits for a lock.
  GilAcquire gil;
  if (!PyOS_InterruptOccurred()) return false;
  PyErr_SetInterruptEx(SIGINT);
  return true;
}

bool IndexAPI::trim_tree(const Bitmap& keep, Gate::Exclusive gate, bool interruptible) {
  // Every engine of the tree is trimmed with its insertions held back until
  // the whole reduction is done, so no member ends up with trimmed values.
  // Level by level: a nested engine's gate ranks after every lock of the
  // engines above it, so no engine is locked after one below its level.
  // Iterative: a chain of any depth uses constant stack.
  //
  // Ctrl-C (with `interruptible`) is honoured between attributes and between
  // engines. Every answer stays consistent with the members then, because
  // every evaluation intersects with the members of the engine it runs in:
  //  - the engine being trimmed already has its final members; the objects
  //    that left are retired: kept in `items` (their ids cannot be reused,
  //    so what the untrimmed attributes still say about them, values,
  //    element ids and holder -> child pairs, can match no other object)
  //    until a later trim of this engine removes them for good;
  //  - nested engines not reached yet still hold children only removed
  //    holders referred to: members with their own values, no pair leads to
  //    them from a kept holder; the next reduction drops them.
  InterruptCheck interrupt(interruptible);
  std::vector<Gate::Exclusive> gates;
  gates.push_back(std::move(gate));
  std::deque<QueryMap::NestedKept> work;
  work.push_back({shared_from_this(), keep.clone()});
  std::vector<uint32_t> freed_elements;
  bool top = true;
  bool stopped = false;
  while (!work.empty() && !(stopped = !top && interrupt.requested())) {
    auto [engine, kept] = std::move(work.front());
    work.pop_front();
    if (!top) gates.push_back(engine->writers.exclusive());
    top = false;
    auto maps = engine->query_maps->read();
    Bitmap removed;
    {
      auto members = engine->allowed_items->write();
      // A kept id that is no member here (a child whose insertion is still
      // queued, or one retired before) has nothing here to keep but what a
      // retirement left behind.
      kept &= *members;
      removed = *members - kept;
      *members &= kept;
    }
    // Objects an earlier, interrupted trim retired leave with this one.
    removed |= engine->retired_;
    std::vector<QueryMap*> attributes;
    attributes.reserve(maps->size());
    maps->for_each([&](uint32_t, QueryMap& qm) { attributes.push_back(&qm); });
    for (QueryMap* qm : attributes) {
      if ((stopped = interrupt.requested())) break;
      if (auto nested = qm->retain(kept, freed_elements)) work.push_back(std::move(*nested));
    }
    if (stopped) {
      engine->retired_ = std::move(removed);
      break;
    }
    engine->retired_.clear();
    if (!removed.empty()) engine->items->write()->remove(removed);
  }
  // Element ids of removed objects (from the attributes trimmed) are no
  // longer referenced anywhere.
  for (uint32_t eid : freed_elements) free_id(eid);
  return !stopped;
}

}  // namespace quillon
