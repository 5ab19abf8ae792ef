#include "interfaces/filtered_index.h"

#include <new>
#include <vector>

#include "interfaces/indexable.h"
#include "interfaces/common.h"
#include "interfaces/docstrings.h"
#include "interfaces/index.h"
#include "interfaces/query.h"
#include "py/boundary.h"

namespace quillon {

namespace {

PyTypeObject* FILTERED_INDEX_TYPE = nullptr;

struct PyFilteredIndex {
  PyObject_HEAD
  // Immutable after construction; shared so engine work without the GIL keeps it alive.
  std::shared_ptr<const FilteredIndexData> data;
};

const std::shared_ptr<const FilteredIndexData>& data_of(PyObject* self) {
  return reinterpret_cast<PyFilteredIndex*>(self)->data;
}

void filtered_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyFilteredIndex*>(self)->data.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
  drain_deferred_releases();  // as Index's deallocator does
}

PyObject* filtered_reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    if (!no_positional(args, "reduced")) return nullptr;
    FilterMap filters = kwargs_to_query(kwargs);
    std::shared_ptr<const FilteredIndexData> data = data_of(self);
    return wrap_filtered(without_gil([&] { return data->reduced(filters); }));
  });
}

PyObject* filtered_reduced_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    QueryPtr query = query_argument(args, kwargs);
    if (!query) return nullptr;
    std::shared_ptr<const FilteredIndexData> data = data_of(self);
    return wrap_filtered(without_gil([&] { return data->reduced_query(*query); }));
  });
}

PyObject* filtered_collect(PyObject* self, PyObject*) {
  return py_boundary([&]() -> PyObject* { return collect_view(*data_of(self)); });
}

PyObject* filtered_rebase(PyObject* self, PyObject*) {
  return py_boundary([&]() -> PyObject* {
    std::shared_ptr<const FilteredIndexData> data = data_of(self);
    // A Ctrl-C drops the partial engine; if the handler does not raise, the
    // rebase starts over.
    for (;;) {
      std::shared_ptr<IndexAPI> engine = without_gil([&] { return data->rebase(true); });
      if (engine) return wrap_index(std::move(engine));
      if (PyErr_CheckSignals() < 0) return nullptr;
    }
  });
}

// ---- Additions: the container protocol, and a clear refusal to pickle.

// iter(): over what collect() returns, so both always list the same objects.
PyObject* filtered_iter(PyObject* self) {
  return py_boundary([&]() -> PyObject* {
    PyRef objects = PyRef::checked(filtered_collect(self, nullptr));
    return PyObject_GetIter(objects.get());
  });
}

// A view is a selection over another index's tables; there is nothing of its
// own to pickle. Its objects can be: rebase() or collect() first.
PyObject* filtered_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  "cannot pickle or copy a 'FilteredIndex': a view depends on the index it came from; "
                  "pickle view.rebase() or view.collect() instead");
  return nullptr;
}

PyMethodDef FILTERED_METHODS[] = {
    {"reduced", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(filtered_reduced)),
     METH_VARARGS | METH_KEYWORDS, doc::kFilteredIndexReduced},
    {"reduced_query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(filtered_reduced_query)),
     METH_VARARGS | METH_KEYWORDS, doc::kFilteredIndexReducedQuery},
    {"collect", filtered_collect, METH_NOARGS, doc::kFilteredIndexCollect},
    {"rebase", filtered_rebase, METH_NOARGS, doc::kFilteredIndexRebase},
    // Additions after the four methods above.
    {"__reduce__", filtered_reduce, METH_NOARGS, doc::kFilteredIndexDunderReduce},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, doc::kFilteredIndexDunderClassGetitem},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot FILTERED_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(filtered_dealloc)},
    {Py_tp_methods, FILTERED_METHODS},
    {Py_sq_length, reinterpret_cast<void*>(container_length<data_of>)},
    {Py_sq_contains, reinterpret_cast<void*>(container_contains<data_of>)},
    {Py_nb_bool, reinterpret_cast<void*>(container_bool<data_of>)},
    {Py_tp_iter, reinterpret_cast<void*>(filtered_iter)},
    {Py_tp_doc, const_cast<char*>(doc::kFilteredIndex)},
    {0, nullptr},
};

PyType_Spec FILTERED_SPEC = {
    "builtins.FilteredIndex", sizeof(PyFilteredIndex), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, FILTERED_SLOTS,
};

}  // namespace

PyTypeObject* filtered_index_type() {
  if (FILTERED_INDEX_TYPE == nullptr) FILTERED_INDEX_TYPE = build_type(&FILTERED_SPEC, "FilteredIndex");
  return FILTERED_INDEX_TYPE;
}

PyObject* wrap_filtered(FilteredIndexData data) {
  PyTypeObject* type = filtered_index_type();
  if (type == nullptr) throw PythonError{};
  PyObject* self = check(type->tp_alloc(type, 0));
  new (&reinterpret_cast<PyFilteredIndex*>(self)->data)
      std::shared_ptr<const FilteredIndexData>(std::make_shared<const FilteredIndexData>(std::move(data)));
  return self;
}

namespace {

PyObject* list_of(const ItemTable& table, const Bitmap& ids) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(ids.cardinality())));
  Py_ssize_t i = 0;
  bool missing = false;
  ids.for_each([&](uint32_t id) {
    const StoredItem* item = table.find(id);
    if (item == nullptr || item->is_placeholder()) {
      missing = true;
      return;
    }
    Py_INCREF(item->object);
    PyList_SET_ITEM(list.get(), i++, item->object);
  });
  if (missing) fail("selected id without a stored item");  // the list's empty tail is released safely
  return list.release();
}

}  // namespace

PyObject* collect_items(const RwLock<ItemTable>& items, const Bitmap& ids) { return list_of(*items.read(), ids); }

PyObject* collect_view(const FilteredIndexData& view) {
  auto table = view.items->read();
  if (table->epoch() == view.epoch) return list_of(*table, view.allowed_items);  // nothing removed since
  // Slots were emptied since the view was made: one check per id.
  std::vector<PyObject*> objects;
  objects.reserve(view.allowed_items.cardinality());
  view.allowed_items.for_each([&](uint32_t id) {
    if (table->held_since(id, view.epoch)) objects.push_back(table->find(id)->object);
  });
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(objects.size())));
  Py_ssize_t i = 0;
  for (PyObject* obj : objects) PyList_SET_ITEM(list.get(), i++, Py_NewRef(obj));
  return list.release();
}

}  // namespace quillon
