#include "interfaces/index.h"

#include <structmember.h>

#include <cstddef>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/filtered_index.h"
#include "interfaces/indexable.h"
#include "interfaces/common.h"
#include "interfaces/docstrings.h"
#include "interfaces/filtered_index.h"
#include "interfaces/ordering.h"
#include "interfaces/pickling.h"
#include "interfaces/query.h"
#include "py/boundary.h"
#include "py/sequence.h"

namespace quillon {

namespace {

PyTypeObject* INDEX_TYPE = nullptr;
PyTypeObject* HOLDER_TYPE = nullptr;

std::shared_ptr<IndexAPI> engine_of(PyObject* self) { return reinterpret_cast<PyIndex*>(self)->engine; }

// ---- The engine's holder (see index.h).

struct PyEngineHolder {
  PyObject_HEAD
  std::shared_ptr<IndexAPI> engine;
};

// Reports every object stored in the engine's own item table: each slot
// holds its own reference (insertions, bulk loads, unions and rebases each
// take a new one), which only this holder reports. Objects stored in nested
// engines are not reported: their references are shared with the attribute
// values of their holders, which report them.
// Runs with the GIL held in the middle of a collection, so it never waits:
// a table being written (by a thread without the GIL) is skipped this time,
// which is safe as the Indexable's traversal explains (indexable.cpp).
int holder_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const std::shared_ptr<IndexAPI>& engine = reinterpret_cast<PyEngineHolder*>(self)->engine;
  if (!engine) return 0;
  auto items = engine->items->try_read();
  if (!items) return 0;
  return (*items)->for_each_object([&](PyObject* object) { return visit(object, arg); });
}

// Breaks a cycle through the engine: its tables may hold the very objects
// that refer to the Index (o.home = index puts the Index among the values of
// `home`, under a reference the attribute map shares), so clearing the
// objects alone leaves the engine holding them. Dropped engines release what
// they hold at once (the GIL is held).
int holder_clear(PyObject* self) {
  std::shared_ptr<IndexAPI> dropped = std::move(reinterpret_cast<PyEngineHolder*>(self)->engine);
  return 0;
}

void holder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reinterpret_cast<PyEngineHolder*>(self)->engine.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
  drain_deferred_releases();  // as the deallocators below
}

PyType_Slot HOLDER_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(holder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(holder_clear)},
    {0, nullptr},
};

PyType_Spec HOLDER_SPEC = {"Quillon._internal.IndexEngine", sizeof(PyEngineHolder), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           HOLDER_SLOTS};

// Fills a freshly allocated Index around `engine`.
void init_index(PyObject* self, std::shared_ptr<IndexAPI> engine) {
  auto* index = reinterpret_cast<PyIndex*>(self);
  index->holder = new_engine_holder(engine);
  new (&index->engine) std::shared_ptr<IndexAPI>(std::move(engine));
}

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    if ((args && PyTuple_GET_SIZE(args) > 0) || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
      PyErr_SetString(PyExc_TypeError, "Index() takes no arguments");
      return nullptr;
    }
    auto engine = std::make_shared<IndexAPI>();
    PyRef self = PyRef::checked(type->tp_alloc(type, 0));
    init_index(self.get(), std::move(engine));
    return self.release();
  });
}

// The Index refers to its holder; the holder reports the objects.
int index_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<PyIndex*>(self)->holder);
  return 0;
}

// As holder_clear: the engine is dropped (an empty one takes its place, so a
// cleared Index still works), and with the holder the views' last hold on it.
int index_clear(PyObject* self) {
  auto* index = reinterpret_cast<PyIndex*>(self);
  std::shared_ptr<IndexAPI> dropped;
  try {
    dropped = std::exchange(index->engine, std::make_shared<IndexAPI>());
  } catch (const std::exception&) {
    // No memory for the empty engine: this Index keeps its engine.
  }
  Py_CLEAR(index->holder);
  return 0;
}

void index_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<PyIndex*>(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  reinterpret_cast<PyIndex*>(self)->engine.~shared_ptr();
  Py_CLEAR(reinterpret_cast<PyIndex*>(self)->holder);
  type->tp_free(self);
  Py_DECREF(type);
  // The engine may outlive this handle in a thread that runs without the GIL
  // and then drops it last, queueing its objects' references; those queued
  // so far go now, so `del index` frees what it can before it returns.
  drain_deferred_releases();
}

// Inserts one object (GIL held on entry and exit; released for the work).
void insert_object(const std::shared_ptr<IndexAPI>& engine, PyObject* obj) {
  SharedPy handle = SharedPy::new_ref(obj);
  IndexableState* state = state_of(obj);
  GilRelease nogil;
  Descent descent;
  engine->insert_object(handle, state, descent);
  descent.drain();
}

PyObject* index_add_object(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"py_ref", nullptr};
    PyObject* obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_object", const_cast<char**>(kwlist), &obj))
      return nullptr;
    if (!is_indexable(obj)) return argument_type_error("py_ref", obj, "Indexable");
    insert_object(engine_of(self), obj);
    Py_RETURN_NONE;
  });
}

}  // namespace

bool load_entries(const std::shared_ptr<IndexAPI>& engine, std::span<const IndexAPI::BatchEntry> batch) {
  // A Ctrl-C stops the load between steps with what it loaded loaded; the
  // signal's handler runs here, with no lock held. If it does not raise,
  // the load goes on with the rest.
  for (;;) {
    size_t handled;
    {
      GilRelease nogil;
      handled = engine->bulk_add(batch, true);
    }
    batch = batch.subspan(handled);
    if (batch.empty()) return true;
    if (PyErr_CheckSignals() < 0) return false;
  }
}

namespace {

// Loads of at least this many objects give the heap they freed back to the
// system (index_add_object_many).
constexpr size_t kTrimAfter = 10000;

void release_free_heap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

PyObject* index_add_object_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"objs", nullptr};
    PyObject* objs;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_object_many", const_cast<char**>(kwlist), &objs))
      return nullptr;
    if (PyUnicode_Check(objs)) {
      PyErr_SetString(PyExc_TypeError, "argument 'objs': Can't extract `str` to `Vec`");
      return nullptr;
    }
    if (!PySequence_Check(objs)) return argument_type_error("objs", objs, "Sequence");
    // Every item is checked before anything is inserted.
    std::vector<PyRef> items;
    if (!sequence_items(objs, &items)) return nullptr;
    std::vector<IndexAPI::BatchEntry> batch;
    batch.reserve(items.size());
    for (const PyRef& item : items) {
      if (!is_indexable(item.get())) return argument_type_error("objs", item.get(), "Indexable");
      batch.push_back(IndexAPI::BatchEntry{SharedPy::new_ref(item.get()),
                                           state_of(item.get())});
    }
    if (!load_entries(engine_of(self), batch)) return nullptr;
    // A large load leaves its scratch (each step's lock guards and value
    // pointers, the batch above) freed but held in glibc's arenas: about 200
    // bytes an object on Debian's packages, 15% of what the index keeps.
    // Handed back, the process keeps only the index. A trim walks the free
    // lists, so small loads skip it.
    const bool trim = batch.size() >= kTrimAfter;
    batch = {};
    items = {};
    if (trim) {
      GilRelease nogil;
      release_free_heap();
    }
    Py_RETURN_NONE;
  });
}

PyObject* index_collect(PyObject* self, PyObject*) {
  return py_boundary([&]() -> PyObject* {
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    // Members, then items (lock order); neither holder ever waits for the GIL.
    auto members = engine->allowed_items->read();
    return collect_items(*engine->items, *members);
  });
}

FilteredIndexData reduced_view(const std::shared_ptr<IndexAPI>& engine, const FilterMap& filters) {
  return without_gil([&] { return engine->reduced(filters); });
}

PyObject* index_reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    if (!no_positional(args, "reduced")) return nullptr;
    FilterMap filters = kwargs_to_query(kwargs);
    return wrap_filtered(reduced_view(engine_of(self), filters), holder_of(self));
  });
}

PyObject* index_get_by_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    if (!no_positional(args, "get_by_attribute")) return nullptr;
    FilterMap filters = kwargs_to_query(kwargs);
    FilteredIndexData view = reduced_view(engine_of(self), filters);
    return collect_view(view);
  });
}

PyObject* index_reduce(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    if (!no_positional(args, "reduce")) return nullptr;
    FilterMap filters = kwargs_to_query(kwargs);
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    // A Ctrl-C stops the trimming between attributes (the members are final
    // by then; see IndexAPI::reduce). If the handler does not raise, the
    // rest of the removal is completed.
    bool done;
    {
      GilRelease nogil;
      done = engine->reduce(filters, true);
    }
    while (!done) {
      if (PyErr_CheckSignals() < 0) return nullptr;
      GilRelease nogil;
      done = engine->finish_removals(true);
    }
    Py_RETURN_NONE;
  });
}

PyObject* index_reduced_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    QueryPtr query = query_argument(args, kwargs);
    if (!query) return nullptr;
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    return wrap_filtered(without_gil([&] { return engine->reduced_query(*query); }), holder_of(self));
  });
}

PyObject* index_union_with(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"other", nullptr};
    PyObject* other;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:union_with", const_cast<char**>(kwlist), &other))
      return nullptr;
    if (!PyObject_TypeCheck(other, index_type())) return argument_type_error("other", other, "Index");
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    std::shared_ptr<IndexAPI> source = engine_of(other);
    if (engine == source) Py_RETURN_NONE;
    // other's members re-inserted through the bulk path: the result is
    // exactly an index built from both sets of objects (value indexes, nested
    // paths, list elements, attributes only `other` had), and every gained
    // object lists this engine, so later assignments update it. other's
    // locks are released before any of ours is taken, so two opposite unions
    // cannot deadlock. Members, then items (lock order); neither holder
    // ever waits for the GIL.
    std::vector<IndexAPI::BatchEntry> batch;
    {
      auto members = source->allowed_items->read();
      batch = IndexAPI::stored_objects(*source->items, *members);
    }
    if (!load_entries(engine, batch)) return nullptr;
    Py_RETURN_NONE;
  });
}

// ---- Additions to the methods above: removal, in-place query reduction,
// the container protocol, copying and pickling.

// The Indexable argument `obj` of remove and discard; null with a TypeError.
PyObject* object_argument(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* kwlist[] = {"obj", nullptr};
  PyObject* obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &obj)) return nullptr;
  if (!is_indexable(obj)) return argument_type_error("obj", obj, "Indexable");
  return obj;
}

// index.add_object_many(objs): the one way objects are loaded in bulk.
void load_many(PyObject* index, PyObject* objs) {
  PyRef name = PyRef::checked(PyUnicode_FromString("add_object_many"));
  PyRef done = PyRef::checked(PyObject_CallMethodOneArg(index, name.get(), objs));
}

// Takes obj out of the index; false when it was not a member.
bool remove_member(PyObject* self, PyObject* obj) {
  std::shared_ptr<IndexAPI> engine = engine_of(self);
  IndexableState* state = state_of(obj);
  return without_gil([&] { return engine->remove_object(state); });
}

PyObject* index_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    PyObject* obj = object_argument(args, kwargs, "O:remove");
    if (obj == nullptr) return nullptr;
    if (!remove_member(self, obj)) {
      PyErr_SetObject(PyExc_KeyError, obj);
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* index_discard(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    PyObject* obj = object_argument(args, kwargs, "O:discard");
    if (obj == nullptr) return nullptr;
    remove_member(self, obj);
    Py_RETURN_NONE;
  });
}

PyObject* index_reduce_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    QueryPtr query = query_argument(args, kwargs, "O:reduce_query");
    if (!query) return nullptr;
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    {
      GilRelease nogil;
      engine->reduce_query(*query);  // the tree is immutable and shared: no copy
    }
    Py_RETURN_NONE;
  });
}

// iter(): over what collect() returns at this moment (a snapshot, so the
// index may change while the loop runs, e.g. remove the objects it visits).
PyObject* index_iter(PyObject* self) {
  return py_boundary([&]() -> PyObject* {
    PyRef members = PyRef::checked(index_collect(self, nullptr));
    return PyObject_GetIter(members.get());
  });
}

// pickle and copy.copy: the member objects, rebuilt into a new index.
PyObject* index_reduce_for_pickle(PyObject* self, PyObject*) {
  return py_boundary([&]() -> PyObject* {
    PyRef rebuild = PyRef::checked(rebuild_function("rebuild_index"));
    PyRef members = PyRef::checked(index_collect(self, nullptr));
    return Py_BuildValue("O(O)", rebuild.get(), members.get());
  });
}

// copy.deepcopy: the new index goes into the memo before its members are
// copied, so a member that refers back to the index gets the new one.
PyObject* index_deepcopy(PyObject* self, PyObject* memo) {
  return py_boundary([&]() -> PyObject* {
    PyRef copy = PyRef::checked(wrap_index(std::make_shared<IndexAPI>()));
    PyRef key = PyRef::checked(PyLong_FromVoidPtr(self));
    if (PyObject_SetItem(memo, key.get(), copy.get()) < 0) throw PythonError{};
    PyRef members = PyRef::checked(index_collect(self, nullptr));
    PyRef copy_module = PyRef::checked(PyImport_ImportModule("copy"));
    PyRef copied = PyRef::checked(PyObject_CallMethod(copy_module.get(), "deepcopy", "OO", members.get(), memo));
    load_many(copy.get(), copied.get());
    return copy.release();
  });
}

#define QUILLON_KW_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef INDEX_METHODS[] = {
    {"collect", index_collect, METH_NOARGS, doc::kIndexCollect},
    {"reduced", QUILLON_KW_METHOD(index_reduced), METH_VARARGS | METH_KEYWORDS, doc::kIndexReduced},
    {"reduce", QUILLON_KW_METHOD(index_reduce), METH_VARARGS | METH_KEYWORDS, doc::kIndexReduce},
    {"get_by_attribute", QUILLON_KW_METHOD(index_get_by_attribute), METH_VARARGS | METH_KEYWORDS,
     doc::kIndexGetByAttribute},
    {"add_object_many", QUILLON_KW_METHOD(index_add_object_many), METH_VARARGS | METH_KEYWORDS,
     doc::kIndexAddObjectMany},
    {"add_object", QUILLON_KW_METHOD(index_add_object), METH_VARARGS | METH_KEYWORDS,
     doc::kIndexAddObject},
    {"reduced_query", QUILLON_KW_METHOD(index_reduced_query), METH_VARARGS | METH_KEYWORDS,
     doc::kIndexReducedQuery},
    {"union_with", QUILLON_KW_METHOD(index_union_with), METH_VARARGS | METH_KEYWORDS,
     doc::kIndexUnionWith},
    // Additions after the eight methods above.
    {"remove", QUILLON_KW_METHOD(index_remove), METH_VARARGS | METH_KEYWORDS, doc::kIndexRemove},
    {"discard", QUILLON_KW_METHOD(index_discard), METH_VARARGS | METH_KEYWORDS, doc::kIndexDiscard},
    {"reduce_query", QUILLON_KW_METHOD(index_reduce_query), METH_VARARGS | METH_KEYWORDS,
     doc::kIndexReduceQuery},
    {"__reduce__", index_reduce_for_pickle, METH_NOARGS, doc::kIndexDunderReduce},
    {"__deepcopy__", index_deepcopy, METH_O, doc::kIndexDunderDeepcopy},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, doc::kIndexDunderClassGetitem},
    {"order_by", QUILLON_KW_METHOD(index_order_by), METH_VARARGS | METH_KEYWORDS, doc::kIndexOrderBy},
    {"counts", QUILLON_KW_METHOD(index_counts), METH_VARARGS | METH_KEYWORDS, doc::kIndexCounts},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef INDEX_MEMBERS[] = {
    {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(PyIndex, weakreflist)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot INDEX_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(index_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(index_clear)},
    {Py_tp_methods, INDEX_METHODS},
    {Py_tp_members, INDEX_MEMBERS},
    {Py_sq_length, reinterpret_cast<void*>(container_length<engine_of>)},
    {Py_sq_contains, reinterpret_cast<void*>(container_contains<engine_of>)},
    {Py_nb_bool, reinterpret_cast<void*>(container_bool<engine_of>)},
    {Py_tp_iter, reinterpret_cast<void*>(index_iter)},
    {Py_tp_doc, const_cast<char*>(doc::kIndex)},
    {0, nullptr},
};

PyType_Spec INDEX_SPEC = {"builtins.Index", sizeof(PyIndex), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                          INDEX_SLOTS};

}  // namespace

PyTypeObject* index_type() {
  if (INDEX_TYPE == nullptr) INDEX_TYPE = build_type(&INDEX_SPEC, "Index");
  return INDEX_TYPE;
}

PyObject* wrap_index(std::shared_ptr<IndexAPI> engine) {
  PyTypeObject* type = index_type();
  if (type == nullptr) throw PythonError{};
  PyRef self = PyRef::checked(type->tp_alloc(type, 0));
  init_index(self.get(), std::move(engine));
  return self.release();
}

PyObject* holder_of(PyObject* index) { return reinterpret_cast<PyIndex*>(index)->holder; }

PyObject* new_engine_holder(std::shared_ptr<IndexAPI> engine) {
  if (HOLDER_TYPE == nullptr) HOLDER_TYPE = build_type(&HOLDER_SPEC, "IndexEngine");
  if (HOLDER_TYPE == nullptr) throw PythonError{};
  PyObject* self = check(HOLDER_TYPE->tp_alloc(HOLDER_TYPE, 0));
  new (&reinterpret_cast<PyEngineHolder*>(self)->engine) std::shared_ptr<IndexAPI>(std::move(engine));
  return self;
}

PyObject* memory_report(PyObject*, PyObject* index) {
  return py_boundary([&]() -> PyObject* {
    if (!PyObject_TypeCheck(index, index_type())) return argument_type_error("index", index, "Index");
    std::shared_ptr<IndexAPI> engine = engine_of(index);
    MemoryReport r = without_gil([&] {
      MemoryReport out;
      engine->add_memory(out);
      return out;
    });
    const std::pair<const char*, size_t> rows[] = {
        {"number_slices", r.number_slices},
        {"number_order", r.number_order},
        {"nans", r.nans},
        {"string_positions", r.string_positions},
        {"string_dictionary", r.string_dictionary},
        {"string_empties", r.string_empties},
        {"string_grams", r.string_grams},
        {"booleans", r.booleans},
        {"exact", r.exact},
        {"elements", r.elements},
        {"paths", r.paths},
        {"items", r.items},
        {"members", r.members},
        {"maps", r.maps},
    };
    PyRef out = PyRef::checked(PyDict_New());
    for (const auto& [name, bytes] : rows) {
      PyRef v = PyRef::checked(PyLong_FromSize_t(bytes));
      if (PyDict_SetItemString(out.get(), name, v.get()) < 0) throw PythonError{};
    }
    return out.release();
  });
}

PyObject* rebuild_index(PyObject*, PyObject* objs) {
  return py_boundary([&]() -> PyObject* {
    PyRef index = PyRef::checked(wrap_index(std::make_shared<IndexAPI>()));
    load_many(index.get(), objs);
    return index.release();
  });
}

}  // namespace quillon
