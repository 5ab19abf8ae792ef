#include "interfaces/index.h"

#include <new>
#include <optional>
#include <span>
#include <vector>

#include "engine/filtered_index.h"
#include "interfaces/indexable.h"
#include "interfaces/common.h"
#include "interfaces/filtered_index.h"
#include "interfaces/query.h"
#include "py/boundary.h"
#include "py/sequence.h"

namespace quillon {

namespace {

PyTypeObject* INDEX_TYPE = nullptr;

std::shared_ptr<IndexAPI> engine_of(PyObject* self) { return reinterpret_cast<PyIndex*>(self)->engine; }

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    if ((args && PyTuple_GET_SIZE(args) > 0) || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
      PyErr_SetString(PyExc_TypeError, "Index() takes no arguments");
      return nullptr;
    }
    PyObject* self = check(type->tp_alloc(type, 0));
    new (&reinterpret_cast<PyIndex*>(self)->engine) std::shared_ptr<IndexAPI>(std::make_shared<IndexAPI>());
    return self;
  });
}

void index_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyIndex*>(self)->engine.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

// Inserts one object (GIL held on entry and exit; released for the work).
void insert_object(const std::shared_ptr<IndexAPI>& engine, PyObject* obj) {
  SharedPy handle = SharedPy::new_ref(obj);
  std::shared_ptr<IndexableState> state = reinterpret_cast<PyIndexable*>(obj)->state;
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
    if (!is_indexable(obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'py_ref': '%s' object cannot be converted to 'Indexable'",
                   Py_TYPE(obj)->tp_name);
      return nullptr;
    }
    insert_object(engine_of(self), obj);
    Py_RETURN_NONE;
  });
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
    if (!PySequence_Check(objs)) {
      PyErr_Format(PyExc_TypeError, "argument 'objs': '%s' object cannot be converted to 'Sequence'",
                   Py_TYPE(objs)->tp_name);
      return nullptr;
    }
    // Every item is checked before anything is inserted.
    std::vector<PyRef> items;
    if (!sequence_items(objs, &items)) return nullptr;
    std::vector<IndexAPI::BatchEntry> batch;
    batch.reserve(items.size());
    for (const PyRef& item : items) {
      if (!is_indexable(item.get())) {
        PyErr_Format(PyExc_TypeError, "argument 'objs': '%s' object cannot be converted to 'Indexable'",
                     Py_TYPE(item.get())->tp_name);
        return nullptr;
      }
      batch.push_back(IndexAPI::BatchEntry{SharedPy::new_ref(item.get()),
                                           reinterpret_cast<PyIndexable*>(item.get())->state});
    }
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    // A Ctrl-C stops the load between steps with what it loaded loaded; the
    // signal's handler runs here, with no lock held. If it does not raise,
    // the load goes on with the rest.
    std::span<const IndexAPI::BatchEntry> rest(batch);
    for (;;) {
      size_t handled;
      {
        GilRelease nogil;
        handled = engine->bulk_add(rest, true);
      }
      rest = rest.subspan(handled);
      if (rest.empty()) break;
      if (PyErr_CheckSignals() < 0) return nullptr;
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
    return wrap_filtered(reduced_view(engine_of(self), filters));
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
    std::optional<QueryExpr> copy = query_argument(args, kwargs);
    if (!copy) return nullptr;
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    return wrap_filtered(without_gil([&] { return engine->reduced_query(*copy); }));
  });
}

PyObject* index_union_with(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"other", nullptr};
    PyObject* other;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:union_with", const_cast<char**>(kwlist), &other))
      return nullptr;
    if (!PyObject_TypeCheck(other, index_type())) {
      PyErr_Format(PyExc_TypeError, "argument 'other': '%s' object cannot be converted to 'Index'",
                   Py_TYPE(other)->tp_name);
      return nullptr;
    }
    std::shared_ptr<IndexAPI> engine = engine_of(self);
    std::shared_ptr<IndexAPI> source = engine_of(other);
    // A Ctrl-C stops the load between steps with what it loaded loaded. If
    // the handler does not raise, the union is run again (the objects
    // already gained are re-added, which changes nothing).
    for (;;) {
      bool done;
      {
        GilRelease nogil;
        done = engine->union_with(*source, true);
      }
      if (done) break;
      if (PyErr_CheckSignals() < 0) return nullptr;
    }
    Py_RETURN_NONE;
  });
}

#define QUILLON_KW_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef INDEX_METHODS[] = {
    {"collect", index_collect, METH_NOARGS, "collect($self)\n--\n\n"},
    {"reduced", QUILLON_KW_METHOD(index_reduced), METH_VARARGS | METH_KEYWORDS, "reduced($self, **kwargs)\n--\n\n"},
    {"reduce", QUILLON_KW_METHOD(index_reduce), METH_VARARGS | METH_KEYWORDS, "reduce($self, **kwargs)\n--\n\n"},
    {"get_by_attribute", QUILLON_KW_METHOD(index_get_by_attribute), METH_VARARGS | METH_KEYWORDS,
     "get_by_attribute($self, **kwargs)\n--\n\n"},
    {"add_object_many", QUILLON_KW_METHOD(index_add_object_many), METH_VARARGS | METH_KEYWORDS,
     "add_object_many($self, objs)\n--\n\n"},
    {"add_object", QUILLON_KW_METHOD(index_add_object), METH_VARARGS | METH_KEYWORDS,
     "add_object($self, py_ref)\n--\n\n"},
    {"reduced_query", QUILLON_KW_METHOD(index_reduced_query), METH_VARARGS | METH_KEYWORDS,
     "reduced_query($self, query)\n--\n\n"},
    {"union_with", QUILLON_KW_METHOD(index_union_with), METH_VARARGS | METH_KEYWORDS,
     "union_with($self, other)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot INDEX_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, INDEX_METHODS},
    {Py_tp_doc, const_cast<char*>("Index()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec INDEX_SPEC = {"builtins.Index", sizeof(PyIndex), 0, Py_TPFLAGS_DEFAULT, INDEX_SLOTS};

}  // namespace

PyTypeObject* index_type() {
  if (INDEX_TYPE == nullptr) INDEX_TYPE = build_type(&INDEX_SPEC, "Index");
  return INDEX_TYPE;
}

PyObject* wrap_index(std::shared_ptr<IndexAPI> engine) {
  PyTypeObject* type = index_type();
  if (type == nullptr) throw PythonError{};
  PyObject* self = check(type->tp_alloc(type, 0));
  new (&reinterpret_cast<PyIndex*>(self)->engine) std::shared_ptr<IndexAPI>(std::move(engine));
  return self;
}

}  // namespace quillon
