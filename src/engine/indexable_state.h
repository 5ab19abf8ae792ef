// The engine's view of an Indexable: the shared state behind each instance
// (the engines holding it, its attribute map, its id) and the instance layout.
// The Python type itself (its slots, free list, placeholders) is the binding's:
// interfaces/indexable.h.
//
// IndexableState lives in the Python object and is never copied: every
// engine and value that holds the object reaches it there, so an engine sees
// every later attribute change. The ranks of its two mutexes are in
// core/base/lock_rank.h.
// Neither mutex is ever waited for with the GIL held (lock_releasing_gil):
// a bulk load holds them while it takes the GIL between steps (its interrupt
// check), so waiting for them with the GIL could deadlock.
#pragma once

#include <Python.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <memory>

#include "core/base/sync.h"
#include "engine/attribute_map.h"
#include "engine/value.h"

namespace quillon {

class IndexAPI;  // engine/index.h

struct IndexMeta {
  // Ordered by owner (the engine's control block, alive while any weak
  // pointer to it is): a key that never changes under a sort, also once
  // its engine has died meanwhile.
  std::weak_ptr<IndexAPI> index;
};

// Most objects are held by one index: it is kept inline.
using IndexList = absl::InlinedVector<IndexMeta, 1>;

inline constexpr const char* kCannotRead = "cannot read from indexable";

// The engines holding the object, its attribute map and its id, inside the
// Python object itself (PyIndexable): whoever uses the state holds a strong
// reference to the object (an engine's stored item, a value's handle, the
// caller's argument), so the object, and with it its state, outlives every
// use. Each mutex is one word: a std::mutex would cost more than a small
// object's attributes.
struct IndexableState {
  explicit IndexableState(uint32_t object_id) : id(object_id) {}

  // Engines holding the object, ascending by owner.
  Mutex<IndexList, WordLock> indexes{LockSpec{LockRank::kIndexes, "indexes"}};
  // Attribute-name id -> value.
  Mutex<AttributeMap, WordLock> attributes{LockSpec{LockRank::kAttributes, "attributes"}};
  const uint32_t id;
};

// The Python object: header, weak references and the state. The object owns
// its id and returns it to the allocator when it is destroyed; engines hold a
// strong reference to the object, so the id is never freed while an engine
// uses it.
struct PyIndexable {
  PyObject_HEAD
  PyObject* weakreflist;  // weak references to the object (tp_weaklistoffset); cleared in dealloc
  IndexableState state;
};

// The state of an Indexable (or subclass) instance.
inline IndexableState* state_of(PyObject* o) { return &reinterpret_cast<PyIndexable*>(o)->state; }

// The binding registers the Indexable type once, when it creates it (GIL
// held, before any value can be converted).
void set_indexable_type(PyTypeObject* type);
bool is_indexable_type(PyTypeObject* type);  // Indexable or a subclass
bool is_indexable(PyObject* o);              // instance of Indexable or a subclass

// Removes entries that are dead, point to `index`, or point to the placeholder
// engine; keeps the order of the rest. Caller holds the `indexes` mutex.
void trim_indexes(IndexList& indexes, const IndexAPI* index);

// Registers `index` with the object: append, trim dead/placeholder entries,
// stable-sort by engine address. Takes the `indexes` mutex; call without the GIL.
void register_index(IndexableState& state, const std::weak_ptr<IndexAPI>& index);

}  // namespace quillon
