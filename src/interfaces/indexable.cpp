#include "interfaces/indexable.h"
#include "interfaces/docstrings.h"

#include <structmember.h>

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/base/failure.h"
#include "core/id_alloc.h"
#include "engine/index.h"
#include "core/structures/string_interner/string_interner.h"
#include "interfaces/pickling.h"
#include "py/boundary.h"
#include "py/type_builder.h"

namespace quillon {

namespace {

PyTypeObject* INDEXABLE_TYPE = nullptr;
PyObject* DEFAULT_PY_INDEXABLE = nullptr;

// Released instances of the exact class, reused before asking the
// interpreter for memory. 512 slots, at most 511 kept. GIL-protected.
constexpr size_t kFreeListSlots = 512;
PyObject* FREE_LIST[kFreeListSlots];
size_t FREE_LIST_LEN = 0;

// The id of an attribute name being stored (construction, assignment);
// a known name takes no lock.
uint32_t name_id(std::string_view name) { return INTERNER().intern(name); }

// Attribute-name objects seen lately, by address, with their ids. The names
// a program reads and writes are the same str objects each time (literals
// and identifiers are interned), so one probe here replaces encoding the name
// and hashing its text in the interner: most of what a read cost. Each entry
// holds a reference to its name, so an address is never reused while cached.
// GIL-protected.
class NameCache {
 public:
  static constexpr size_t kSlots = 1024;

  const uint32_t* find(PyObject* name) const {
    const Slot& s = slots_[slot_of(name)];
    return s.name == name ? &s.id : nullptr;
  }
  void remember(PyObject* name, uint32_t id) {
    Slot& s = slots_[slot_of(name)];
    PyObject* old = std::exchange(s.name, Py_NewRef(name));
    s.id = id;
    Py_XDECREF(old);
  }

 private:
  struct Slot {
    PyObject* name = nullptr;
    uint32_t id = 0;
  };
  static size_t slot_of(PyObject* name) { return (reinterpret_cast<uintptr_t>(name) >> 4) % kSlots; }
  Slot slots_[kSlots];
};

NameCache& NAMES() {
  static auto* cache = new NameCache();  // never destroyed: its references live as long as the process
  return *cache;
}

// The id of a name being stored; TypeError for a non-str (usual argument
// error), PythonError for text that is not valid UTF-8.
uint32_t stored_name_id(PyObject* name, std::string_view text) {
  if (const uint32_t* id = NAMES().find(name)) return *id;
  const uint32_t id = name_id(text);
  NAMES().remember(name, id);
  return id;
}

// Whether an attribute value may lead back to the object holding it: any
// object the collector handles (containers, Indexables, class instances,
// subclasses of int or str with an instance dict, a dict or tuple even while
// it holds only numbers: it may change or be untracked only for now). An
// Indexable whose values are all plain numbers and text cannot be part of a
// cycle, so the exact class is left untracked until it holds such a value,
// as CPython leaves dicts of atomic values untracked: objects that hold only
// scalars cost the collector nothing (no traversal, which costs a mutex and
// a few cache misses per object and pass: construction of 100,000 of them
// took 1.4 to 2.3 times as long with every one tracked). Once tracked, an
// object stays tracked.
bool may_form_cycles(PyObject* value) { return PyObject_IS_GC(value); }

// The UTF-8 text of an attribute name; TypeError for a non-str.
bool name_text(PyObject* name, std::string_view* out) {
  if (!PyUnicode_Check(name)) {
    argument_type_error("name", name, "PyString");
    return false;
  }
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  if (s == nullptr) return false;
  *out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

PyIndexable* as_indexable(PyObject* self) { return reinterpret_cast<PyIndexable*>(self); }

// The data descriptor (a property, a validating descriptor) that a subclass
// defines for `name`, or null (borrowed). Python's rule: a data descriptor of
// the type wins over the instance's attributes, for reads and assignments
// alike. The classes above the subclass are not asked: Indexable serves
// every attribute itself. Nor are the slots that __slots__ (or
// @dataclass(slots=True)) declares: an assignment to such a name stays an
// attribute of the map, which the indexes follow; a slot would hide it from
// them. The first class of the MRO that defines the name decides, as in
// Python's own lookup.
PyObject* subclass_data_descriptor(PyTypeObject* type, PyObject* name) {
  if (type == INDEXABLE_TYPE || !PyUnicode_Check(name)) return nullptr;
  PyObject* mro = type->tp_mro;
  if (mro == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (t == INDEXABLE_TYPE) return nullptr;
    if (t->tp_dict == nullptr) continue;  // a static type on Python 3.12+: its dict is not read here
    PyObject* found = PyDict_GetItemWithError(t->tp_dict, name);
    if (found == nullptr) {
      if (PyErr_Occurred()) throw PythonError{};
      continue;
    }
    if (Py_TYPE(found)->tp_descr_set == nullptr || Py_IS_TYPE(found, &PyMemberDescr_Type)) return nullptr;
    return found;
  }
  return nullptr;
}

PyObject* indexable_new(PyTypeObject* type, PyObject* /*args*/, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    if (kwargs != nullptr && !PyDict_Check(kwargs)) {
      PyErr_SetString(PyExc_TypeError, "argument 'kwargs': expected a dict");
      return nullptr;
    }
    // Convert every value before taking an id, so a failing conversion
    // consumes none.
    absl::InlinedVector<std::pair<uint32_t, AttrValue>, 8> entries;
    std::vector<std::pair<PyRef, PyRef>> through_descriptors;  // (name, value)
    // Tracked by the collector from birth when a subclass (its instance dict
    // and slots) or when a value may lead back to it; see may_form_cycles.
    bool track = type != INDEXABLE_TYPE;
    if (kwargs != nullptr) {
      PyObject *borrowed_key, *borrowed_value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &borrowed_key, &borrowed_value)) {
        // Own both while converting: a value's elements run Python code.
        PyRef key = PyRef::new_ref(borrowed_key);
        PyRef value = PyRef::new_ref(borrowed_value);
        std::optional<uint32_t> cached;
        if (const uint32_t* known = NAMES().find(key.get())) cached = *known;
        Py_ssize_t n = 0;
        const char* text = nullptr;
        if (!cached) {
          text = PyUnicode_Check(key.get()) ? PyUnicode_AsUTF8AndSize(key.get(), &n) : nullptr;
          if (text == nullptr) {
            PyErr_Clear();  // names that are not valid text are skipped
            continue;
          }
        }
        if (subclass_data_descriptor(type, key.get()) != nullptr) {
          // Set through the descriptor once the object exists, as an
          // assignment would be.
          through_descriptors.emplace_back(std::move(key), std::move(value));
          continue;
        }
        const uint32_t id = cached ? *cached : stored_name_id(key.get(), std::string_view(text, n));
        entries.emplace_back(id, AttrValue::from_python(value.get()));
        track |= may_form_cycles(value.get());
      }
    }
    AttributeMap attributes(entries.size());
    for (auto& [id, value] : entries) attributes.insert(id, std::move(value));  // a repeated name: dropped here
    const uint32_t id = allocate_id();
    // The state goes into the new object's block, which is neither zeroed
    // (a reused or new block of the exact class) nor constructed.
    auto install = [&](PyObject* self) {
      auto* state = new (&as_indexable(self)->state) IndexableState(id);
      *state->attributes.lock() = std::move(attributes);  // uncontended: nobody else sees it yet
    };
    PyObject* self;
    if (type == INDEXABLE_TYPE) {
      // An untracked block, from the free list or new; tracked (if at all)
      // once its state is in.
      if (FREE_LIST_LEN > 0) {
        self = FREE_LIST[--FREE_LIST_LEN];
        PyObject_Init(self, type);
      } else {
        self = reinterpret_cast<PyObject*>(PyObject_GC_New(PyIndexable, type));
        if (self == nullptr) {
          free_id(id);
          return nullptr;
        }
      }
      as_indexable(self)->weakreflist = nullptr;
      install(self);
      if (track) PyObject_GC_Track(self);
    } else {
      // tp_alloc zeroes the block and tracks it; nothing between it and the
      // state's construction can start a collection.
      self = type->tp_alloc(type, 0);
      if (self == nullptr) {
        free_id(id);
        return nullptr;
      }
      install(self);
    }
    if (!through_descriptors.empty()) {
      PyRef owned = PyRef::steal(self);
      for (const auto& [name, value] : through_descriptors)
        if (PyObject_SetAttr(owned.get(), name.get(), value.get()) < 0) throw PythonError{};
      return owned.release();
    }
    return self;
  });
}

// Accepts and ignores everything, so subclasses may call super().__init__(**kw).
int indexable_init(PyObject*, PyObject*, PyObject*) { return 0; }

void indexable_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Out of the collector's lists before anything is released (releasing the
  // values may run Python code and start a collection).
  PyObject_GC_UnTrack(self);
  if (as_indexable(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  IndexableState& state = as_indexable(self)->state;
  const uint32_t id = state.id;
  state.~IndexableState();  // releases the values (may run Python code)
  free_id(id);
  if (type == INDEXABLE_TYPE && FREE_LIST_LEN < kFreeListSlots - 1) {
    FREE_LIST[FREE_LIST_LEN++] = self;
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
}

// Cyclic garbage collection. An Indexable refers to Python objects only
// through the values of its attribute map; traversal reports them, clearing
// drops them. Both run with the GIL held in the middle of a collection, so
// neither may wait for the `attributes` mutex (its holder may be waiting for
// the GIL): they try it, and a busy map (held by an index update or a load on
// another thread, or by this thread further up the stack: the collection may
// start inside the engine's own expansion of a container; a normal mutex
// refuses a try by its owner) is simply skipped this time.
// Skipping is safe: a reference not reported leaves its target's count above
// what the collector can explain, so the target (and what it reaches) counts
// as reachable from outside and is kept. Should the map be free in one pass
// of a collection and busy in the next, the collector may take a target for
// unreachable (and run its finalizer early), but before clearing anything it
// recounts the references into the unreachable set, so an object still
// referred to from outside it is never cleared nor freed. A cycle whose map
// was busy is collected by a later collection.
// Engines hold strong references the collector cannot see (their stored
// items): an object in a live index is never found unreachable.
int indexable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // instances of heap types refer to their type
  IndexableState* state = state_of(self);
  if (state->attributes.poisoned()) return 0;  // unreadable for good: reported as holding nothing
  try {
    auto attrs = state->attributes.try_lock();
    if (!attrs) return 0;
    int result = 0;
    (*attrs)->for_each([&](uint32_t, const AttrValue& value) {
      if (result == 0) result = value.traverse(visit, arg);
    });
    return result;
  } catch (const InternalFailure&) {
    return 0;  // poisoned meanwhile
  }
}

int indexable_clear(PyObject* self) {
  IndexableState* state = state_of(self);
  std::optional<AttributeMap> dropped;
  try {
    if (auto attrs = state->attributes.try_lock()) dropped.emplace(std::move(**attrs));
  } catch (const InternalFailure&) {
    return 0;
  }
  // `dropped` goes here, after the mutex: releasing the values may run
  // Python code that reads this very object.
  return 0;
}

PyObject* indexable_getattro(PyObject* self, PyObject* name) {
  return py_boundary([&]() -> PyObject* {
    if (PyObject* found = subclass_data_descriptor(Py_TYPE(self), name)) {
      PyRef descriptor = PyRef::new_ref(found);  // its getter may change the class
      return Py_TYPE(found)->tp_descr_get
                 ? Py_TYPE(found)->tp_descr_get(found, self, reinterpret_cast<PyObject*>(Py_TYPE(self)))
                 : Py_NewRef(found);
    }
    std::string_view text;
    std::optional<uint32_t> attr_id;
    bool valid = true;
    if (const uint32_t* cached = NAMES().find(name)) {
      attr_id = *cached;
    } else {
      if (!PyUnicode_Check(name)) {
        name_text(name, &text);
        return nullptr;
      }
      valid = name_text(name, &text);
      if (!valid) PyErr_Clear();
      // A read never interns: a name no object ever stored has no id, and no
      // map can hold it (probes of optional names would grow the interner).
      if (valid) attr_id = INTERNER().find(text);
      if (attr_id) NAMES().remember(name, *attr_id);
    }
    if (attr_id) {
      // No lock: every writer of the map holds the GIL while it writes.
      const AttributeMap& attrs = state_of(self)->attributes.read_under_writers_lock(kCannotRead);
      if (const AttrValue* v = attrs.get(*attr_id)) return Py_NewRef(v->object());
    }
    if (valid) {
      PyObject* r = PyObject_GenericGetAttr(self, name);
      if (r != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    }
    PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
  });
}

int indexable_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return py_boundary([&]() -> int {
    if (PyObject* found = subclass_data_descriptor(Py_TYPE(self), name)) {
      PyRef descriptor = PyRef::new_ref(found);  // its setter may change the class
      return Py_TYPE(found)->tp_descr_set(found, self, value);
    }
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    std::string_view text;
    // Copied: converting the value may run Python code that reads other names.
    std::optional<uint32_t> cached;
    if (const uint32_t* known = NAMES().find(name)) cached = *known;
    if (!cached && !name_text(name, &text)) return -1;
    AttrValue new_value = AttrValue::from_python(value);  // nothing changes if this fails
    // Tracked before the value is in: the collector must never meet a cycle
    // through an object it does not track.
    if (may_form_cycles(value) && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
    const uint32_t attr_id = cached ? *cached : stored_name_id(name, text);
    // The caller's reference keeps self, and so its state, alive.
    IndexableState* state = state_of(self);
    // The replaced value, dropped last, with the GIL and no lock held:
    // releasing it may run Python code that reads this very object.
    AttrValue old;
    std::optional<Descent> descent;  // made only for an object some index holds
    {
      // One critical section for every index and the map, so a concurrent
      // add_object (which indexes the map under `attributes`) sees either the
      // old value everywhere or the new one. The engines' work runs without
      // the GIL; the map is written with it, as every write of the map is
      // (reads take no lock). Taking the GIL back while holding both mutexes
      // cannot deadlock: no thread waits for them while holding the GIL.
      auto indexes = lock_releasing_gil(state->indexes, kCannotRead);
      auto attrs = lock_releasing_gil(state->attributes, kCannotRead);
      if (!indexes->empty()) {
        descent.emplace();
        GilRelease nogil;
        const AttrValue* kept = attrs->get(attr_id);
        std::optional<PyValue> before;
        if (kept != nullptr) before.emplace(kept->engine_value());
        const PyValue after = new_value.engine_value();
        for (const IndexMeta& meta : *indexes) {
          if (auto engine = meta.index.lock())
            engine->update_value(state->id, attr_id, before ? &*before : nullptr, after, *descent);
        }
      }
      old = attrs->insert(attr_id, std::move(new_value));
    }
    if (descent && !descent->idle()) {
      GilRelease nogil;
      descent->drain();
    }
    return 0;
  });
}

PyObject* indexable_repr(PyObject* self) {
  return py_boundary([&]() -> PyObject* {
    auto attrs = lock_releasing_gil(state_of(self)->attributes, kCannotRead);
    std::string text = "<Indexable with " + std::to_string(attrs->size()) + " attributes>";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* indexable_dir(PyObject* self, PyObject*) {
  return py_boundary([&]() -> PyObject* {
    PyRef names = PyRef::checked(PyList_New(0));
    {
      std::vector<uint32_t> ids;
      {
        auto attrs = lock_releasing_gil(state_of(self)->attributes, kCannotRead);
        attrs->for_each([&](uint32_t id, const AttrValue&) { ids.push_back(id); });
      }
      for (uint32_t id : ids) {
        std::string_view t = INTERNER().text(id);
        PyRef s = PyRef::checked(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
        if (PyList_Append(names.get(), s.get()) < 0) throw PythonError{};
      }
    }
    PyRef builtins = PyRef::checked(PyImport_ImportModule("builtins"));
    PyRef object = PyRef::checked(PyObject_GetAttrString(builtins.get(), "object"));
    PyRef dir = PyRef::checked(PyObject_GetAttrString(object.get(), "__dir__"));
    PyRef rest = PyRef::checked(PyObject_CallOneArg(dir.get(), self));
    if (!PyList_Check(rest.get())) return argument_type_error(nullptr, rest.get(), "PyList");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rest.get()); ++i)
      if (PyList_Append(names.get(), PyList_GET_ITEM(rest.get(), i)) < 0) throw PythonError{};
    return names.release();
  });
}

// Copying and pickling: an Indexable reduces to (rebuild_indexable, the
// class when it is a subclass, its attributes as a dict). The new object is
// made empty and then given the attributes, so copy.deepcopy and pickle can
// register it before its values refer back to it (cycles stay cycles, shared
// values stay shared). The class itself is not passed for Indexable: it
// reports the module "builtins", where pickle cannot find it.
PyObject* indexable_reduce(PyObject* self, PyObject*) {
  return py_boundary([&]() -> PyObject* {
    // The values are copied under the lock (sharing their Python handles) and
    // turned into Python objects after it: creating objects can run Python
    // code (a collection), which must not find the mutex held.
    std::vector<std::pair<uint32_t, PyRef>> read;
    {
      auto attrs = lock_releasing_gil(state_of(self)->attributes, kCannotRead);
      read.reserve(attrs->size());
      attrs->for_each([&](uint32_t id, const AttrValue& v) { read.emplace_back(id, PyRef::new_ref(v.object())); });
    }
    PyRef state = PyRef::checked(PyDict_New());
    const StrInterner& interner = INTERNER();
    for (const auto& [id, v] : read) {
      std::string_view t = interner.text(id);
      PyRef name = PyRef::checked(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
      if (PyDict_SetItem(state.get(), name.get(), v.get()) < 0) throw PythonError{};
    }
    PyRef rebuild = PyRef::checked(rebuild_function("rebuild_indexable"));
    PyTypeObject* type = Py_TYPE(self);
    PyRef args = PyRef::checked(type == INDEXABLE_TYPE ? PyTuple_New(0) : PyTuple_Pack(1, type));
    return PyTuple_Pack(3, rebuild.get(), args.get(), state.get());
  });
}

// Assigns every (name, value) of the mapping as `obj.name = value` does,
// indexes included, in the mapping's order; the class's own __setattr__ is
// not called (as pickle restores an instance dict without it).
PyObject* indexable_setstate(PyObject* self, PyObject* state) {
  return py_boundary([&]() -> PyObject* {
    if (!PyDict_Check(state)) {
      PyErr_Format(PyExc_TypeError, "__setstate__() argument must be dict, not %.50s", Py_TYPE(state)->tp_name);
      return nullptr;
    }
    // A copy: assigning may run Python code (hashing a value) that changes the dict.
    PyRef items = PyRef::checked(PyDict_Items(state));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      if (indexable_setattro(self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef INDEXABLE_METHODS[] = {
    {"__dir__", indexable_dir, METH_NOARGS, doc::kIndexableDunderDir},
    // Additions after the table above: copy and pickle support.
    {"__reduce__", indexable_reduce, METH_NOARGS, doc::kIndexableDunderReduce},
    {"__setstate__", indexable_setstate, METH_O, doc::kIndexableDunderSetstate},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef INDEXABLE_MEMBERS[] = {
    {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(PyIndexable, weakreflist)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot INDEXABLE_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(indexable_new)},
    {Py_tp_init, reinterpret_cast<void*>(indexable_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indexable_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(indexable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(indexable_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_getattro, reinterpret_cast<void*>(indexable_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(indexable_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(indexable_repr)},
    {Py_tp_methods, INDEXABLE_METHODS},
    {Py_tp_members, INDEXABLE_MEMBERS},
    {Py_tp_doc, const_cast<char*>(doc::kIndexable)},
    {0, nullptr},
};

PyType_Spec INDEXABLE_SPEC = {
    "builtins.Indexable", sizeof(PyIndexable), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    INDEXABLE_SLOTS,
};

}  // namespace

PyTypeObject* indexable_type() {
  if (INDEXABLE_TYPE == nullptr) {
    INDEXABLE_TYPE = build_type(&INDEXABLE_SPEC, "Indexable");
    set_indexable_type(INDEXABLE_TYPE);
  }
  return INDEXABLE_TYPE;
}

PyObject* rebuild_indexable(PyObject*, PyObject* args) {
  return py_boundary([&]() -> PyObject* {
    PyObject* cls = reinterpret_cast<PyObject*>(indexable_type());
    if (!PyArg_ParseTuple(args, "|O:rebuild_indexable", &cls)) return nullptr;
    if (!PyType_Check(cls) || !is_indexable_type(reinterpret_cast<PyTypeObject*>(cls))) {
      PyErr_Format(PyExc_TypeError, "rebuild_indexable() argument must be Indexable or a subclass, not %.50R", cls);
      return nullptr;
    }
    // cls.__new__(cls): no __init__, as pickle makes instances.
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyRef empty = PyRef::checked(PyTuple_New(0));
    return type->tp_new(type, empty.get(), nullptr);
  });
}

PyObject* default_py_indexable() {
  if (DEFAULT_PY_INDEXABLE == nullptr) {
    PyTypeObject* type = indexable_type();
    if (type == nullptr) return nullptr;
    PyRef args = PyRef::checked(PyTuple_New(0));
    DEFAULT_PY_INDEXABLE = PyObject_Call(reinterpret_cast<PyObject*>(type), args.get(), nullptr);
  }
  return DEFAULT_PY_INDEXABLE;
}

}  // namespace quillon
