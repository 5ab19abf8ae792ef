// IndexAPI: the engine behind every Index, every FilteredIndex's source and
// every nested index (the Indexable values of one attribute).
//
// Locks: the engine's writers gate and tables below, the locks of its
// QueryMaps, then those of their nested engines; the order, and what may be
// taken under what, is LockRank (core/base/lock_rank.h), which every lock
// below is given and builds without NDEBUG check.
// GIL: engine work runs without it and never takes it (a list, tuple or set
// value is indexed from the snapshot made when it was converted). No code
// path waits for `query_maps` while holding the GIL. `allowed_items` and
// `items` holders never wait for the GIL, which lets collect read them with
// the GIL held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/sync.h"
#include "engine/descent.h"
#include "engine/stored_item.h"
#include "core/structures/m2m/m2m.h"
#include "engine/indexable_state.h"
#include "engine/value.h"
#include "engine/query_expr.h"

namespace quillon {

// The one dependency that goes both ways: an engine holds a QueryMap per
// attribute (engine/query.h, which includes this header) and a QueryMap
// holds the nested engine of its Indexable values.
class QueryMap;
class FilteredIndexData;
struct QueryExpr;

// The holder -> child pairs of a nested engine (M2MU32), and for each holder
// that is a list, tuple or set element of the engine above (a synthetic
// element id), the object whose container holds it. A climb from an object
// to the objects enclosing it (IndexAPI::enclosing_holders) reads both in one
// lock, so it sees objects at every level, as a descent does. An element
// holds one value, so an element holder has one pair at most; its entry goes
// with that pair.
class PathTable : public M2MU32 {
 public:
  // Records that the element `holder` belongs to `object`'s container.
  void add_element_holder(uint32_t holder, uint32_t object) { element_objects_[holder] = object; }
  void remove(uint32_t parent, uint32_t child) {
    M2MU32::remove(parent, child);
    if (!element_objects_.empty() && !has_children(parent)) element_objects_.erase(parent);
  }
  void retain_parents(const Bitmap& keep) {
    M2MU32::retain_parents(keep);
    absl::erase_if(element_objects_, [&](const auto& entry) { return !keep.contains(entry.first); });
  }
  // `holders` with every element holder replaced by its object.
  Bitmap objects_of(const Bitmap& holders) const {
    if (element_objects_.empty()) return holders.clone();
    Bitmap out;
    holders.for_each([&](uint32_t id) {
      auto it = element_objects_.find(id);
      out.add(it == element_objects_.end() ? id : it->second);
    });
    return out;
  }
  size_t memory_bytes() const {
    const size_t cap = element_objects_.capacity();
    return M2MU32::memory_bytes() +
           (cap ? malloc_block_bytes(cap * (sizeof(decltype(element_objects_)::value_type) + 1) + 16) : 0);
  }

 private:
  absl::flat_hash_map<uint32_t, uint32_t, IdHash> element_objects_;
};

// The value indexes of one engine, by attribute-name id: a hash map holding
// only the attributes the engine indexes. (Ids are process-wide, so a vector
// indexed by id would make an engine holding one late name pay for every
// earlier one: 46 MiB for an engine after 100,000 names.) Guarded by the
// engine's `query_maps` lock; a QueryMap never moves while it is in the table.
class QueryMapTable {
 public:
  QueryMapTable();
  ~QueryMapTable();
  QueryMapTable(const QueryMapTable&) = delete;
  QueryMapTable& operator=(const QueryMapTable&) = delete;

  // The map of `attr_id`, or null when this engine indexes no such attribute.
  QueryMap* find(uint32_t attr_id) const {
    auto it = maps_.find(attr_id);
    return it == maps_.end() ? nullptr : it->second.get();
  }
  // The map of `attr_id`, created (owned by `owner`) if missing. Write lock.
  QueryMap& get_or_create(uint32_t attr_id, IndexAPI& owner);
  // Drops the map of `attr_id` (its nested engine with it). Write lock.
  void erase(uint32_t attr_id);
  // f(attr_id, QueryMap&) for every map, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [attr_id, qm] : maps_) f(attr_id, *qm);
  }
  size_t size() const { return maps_.size(); }
  // Heap bytes of the table itself (the QueryMaps count on their own).
  size_t memory_bytes() const {
    return maps_.capacity() ? malloc_block_bytes(maps_.capacity() * (sizeof(decltype(maps_)::value_type) + 1) + 16) : 0;
  }

 private:
  absl::flat_hash_map<uint32_t, std::unique_ptr<QueryMap>> maps_;
};

// Heap bytes of an engine by structure, summed over its attributes and the
// nested engines below it (Quillon._internal.memory_report). Approximate:
// every block is counted at the size malloc gives it, hash tables at their
// capacity; the objects and the values they hold are not counted.
struct MemoryReport {
  size_t number_slices = 0;   // bit-sliced ordered keys
  size_t number_order = 0;    // numbers in key order; whole number -> ids
  size_t nans = 0;
  size_t string_positions = 0;
  size_t string_dictionary = 0;  // distinct strings in order -> ids
  size_t string_empties = 0;
  size_t string_grams = 0;       // long strings: gram postings over their distinct texts
  size_t booleans = 0;
  size_t exact = 0;           // exact-value shards (Ind and Unknown values)
  size_t elements = 0;        // element tables of list, tuple and set values
  size_t paths = 0;           // holder -> child relations of nested engines
  size_t items = 0;           // item tables
  size_t members = 0;         // member bitmaps
  size_t maps = 0;            // the attribute tables and the QueryMaps themselves
};

class IndexAPI : public std::enable_shared_from_this<IndexAPI> {
 public:
  // `depth`: 0 for an Index's own engine, one more than its parent's for a
  // nested engine.
  explicit IndexAPI(std::weak_ptr<IndexAPI> parent = {}, uint32_t depth = 0);
  ~IndexAPI();
  IndexAPI(const IndexAPI&) = delete;
  IndexAPI& operator=(const IndexAPI&) = delete;

  // Inserts one object: item slot, membership, then every attribute value.
  // The caller holds the object's `attributes` mutex (attrs) and no other
  // object lock; nested children are queued on `descent`.
  void add_object(uint32_t id, const SharedPy& python_handle,
                  const AttributeMap& attrs, Descent& descent, const Ancestors& ancestors = nullptr);

  // The whole insertion of one object by a caller that holds no object lock:
  // registers this engine with the object, then adds it under its
  // `attributes` mutex. Nested children are queued on `descent`.
  void insert_object(const SharedPy& python_handle, IndexableState* state,
                     Descent& descent, const Ancestors& ancestors = nullptr);

  // Indexes one attribute value of object `id`.
  void add_index(uint32_t id, uint32_t attr_id, const PyValue& value, Descent& descent,
                 const Ancestors& ancestors = nullptr);

  // Removes one attribute value of object `id`; drops an emptied exact entry
  // and resets the attribute's map once it holds nothing. Children the value
  // referred to that no holder refers to any more go to `orphans`.
  void remove_index(uint32_t id, uint32_t attr_id, const PyValue& old_value, Orphans& orphans);

  // An assignment of a held object: old value out, new value in. Objects that
  // are no longer members (reduced away) are left alone.
  void update_value(uint32_t id, uint32_t attr_id, const PyValue* old_value, const PyValue& new_value,
                    Descent& descent);

  // The relation-derived holders of `id` above this engine (for a descent that
  // starts here).
  std::shared_ptr<const Bitmap> enclosing_holders(uint32_t id) const;

  // Owners recorded in `paths` for any of the given children.
  Bitmap get_parent_from_ids(const Bitmap& children) const;

  // Evaluation against the members; see query/query_ops.h.
  FilteredIndexData reduced_query(const QueryExpr& query) const;
  FilteredIndexData reduced(const FilterMap& filters) const;

  // Keeps only the members in `keep`, trimming every value index and nested
  // engine below (in-place reduction). Holds insertions back while it runs.
  void keep_only_from_bitmap(const Bitmap& keep);
  // Index.reduce: keeps the members matching every filter. With
  // `interruptible` it stops between attributes when a Ctrl-C is pending and
  // returns false: the members are already the matching ones, and the
  // objects that left are retired until a later reduction (or
  // finish_removals) has trimmed them everywhere. True when complete.
  bool reduce(const FilterMap& filters, bool interruptible = false);
  // Completes what interrupted reductions left: trims the retired objects
  // out of every value index below and releases them. Same return value.
  bool finish_removals(bool interruptible = false);
  // Whether an interrupted reduction retired `id` here. Caller holds the
  // writers gate (shared or exclusive).
  bool is_retired(uint32_t id) const { return retired_.contains(id); }

  // add_object_many: the same state as add_object per entry, in order. Holds
  // the writers gate exclusively and loads attribute by attribute, in steps,
  // with a helper thread when a core is free (see core/bulk_load.cpp). No
  // object lock may be held by the caller; GIL released.
  struct BatchEntry {
    SharedPy python_handle;
    IndexableState* state;
  };
  // Returns the number of entries handled: all of them, or, with
  // `interruptible`, fewer when a Ctrl-C stopped the load between steps.
  // Entries before that number are loaded (nested children included); none
  // after it is.
  size_t bulk_add(std::span<const BatchEntry> batch, bool interruptible = false);

  // The stored objects of `ids` (empty slots skipped, and slots filled after
  // removal epoch `as_of`: see ItemTable), copied under the read lock of
  // `items` so that no object lock is taken while it is held. GIL held: each
  // entry takes a new reference of its own, so the engine it is loaded into
  // stores references no other engine shares (interfaces/index.h, holder).
  static std::vector<BatchEntry> stored_objects(const RwLock<ItemTable>& items, const Bitmap& ids,
                                                uint64_t as_of = UINT64_MAX);

  // Index.remove / discard (engine/remove.cpp): takes one object out of this
  // engine: membership, every value (list elements, holder -> child pairs),
  // its item slot; a child that no holder refers to any more leaves its
  // nested engine the same way. False when the object is not a member. The
  // object's registration stays: an assignment finds it is no longer a member
  // and skips this engine, as for an object reduced away. No object lock
  // held by the caller; GIL released.
  bool remove_object(IndexableState* state);
  // Takes each orphan out of its nested engine as remove_object takes an
  // object out (its own children in turn, iteratively), unless a holder
  // refers to it again. No object lock held by the caller; GIL released.
  static void release_orphans(Orphans& orphans);
  // Index.reduce_query: keeps the members matching `query` (in place), as
  // reduce does for keyword filters. GIL released.
  void reduce_query(const QueryExpr& query);

  // len() and bool() (engine/membership.cpp): the number of members.
  uint64_t count() const;
  // `in`: whether object `id` is a member and its slot holds `object` itself.
  bool holds(uint32_t id, const PyObject* object) const;

  // Adds this engine's heap bytes and its nested engines' to `out`. Takes
  // each lock on its own, for reading; GIL released.
  void add_memory(MemoryReport& out) const;

  // Every lock of this engine ranks after every lock of the engine above
  // (core/base/lock_rank.h).
  const uint32_t depth;

  // Tables, each shared with views (FilteredIndex) where noted, and ranked
  // where they are made (IndexAPI::IndexAPI).
  const std::shared_ptr<RwLock<QueryMapTable>> query_maps;   // shared with views
  const std::shared_ptr<RwLock<ItemTable>> items;            // shared with views
  const std::shared_ptr<RwLock<Bitmap>> allowed_items;       // members
  const std::shared_ptr<RwLock<PathTable>> paths;             // holder -> child pairs (nested engines)
  const std::weak_ptr<IndexAPI> parent;                      // engine above a nested engine

  // Shared by insertions, updates and removals (remove_object), exclusive for
  // keep_only_from_bitmap (reduce, reduce_query) and
  // bulk_add, so an insertion never interleaves with an in-place reduction and
  // no update lands between a bulk load's reading of a value and its indexing.
  Gate writers{LockSpec{LockRank::kWriters, "writers", depth}};

 private:
  friend class QueryMap;
  bool trim_tree(const Bitmap& keep, Gate::Exclusive gate, bool interruptible);
  void store_item(uint32_t id, const SharedPy& python_handle);
  // remove_object's step in one engine, under the object's `attributes`
  // mutex (attrs). With `unless_held`, a child some holder refers to again
  // stays. Children left without a holder are appended to `orphans`.
  bool take_out(uint32_t id, const AttributeMap& attrs, bool unless_held, Orphans& orphans);
  // Inserts under the read lock of query_maps, creating the slot first if needed.
  template <typename F>
  void with_slot(uint32_t attr_id, F&& insert);

  // Former members whose removal an interrupted reduction left half done:
  // no longer members, but still stored in `items` (so their ids cannot be
  // reused) and perhaps still in the value indexes it did not reach. Written
  // under the exclusive writers gate; read under the gate.
  Bitmap retired_;
};

// Ctrl-C for the long operations (bulk loads, reductions), which run without
// the GIL. Between steps they ask requested(): at most every 50 ms of work it
// takes the GIL briefly and tells whether a KeyboardInterrupt is waiting for
// the main thread. It does not run the Python signal handler there (the
// handler may touch any object or index, and the operation holds locks);
// it consumes the pending SIGINT and sets it again at once, so the handler
// runs when the caller checks signals after every lock is released.
class InterruptCheck {
 public:
  explicit InterruptCheck(bool enabled);
  bool requested();

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point next_;
};

// The placeholder engine that stands for "no engine" in index lists.
const IndexAPI& default_index();

}  // namespace quillon
