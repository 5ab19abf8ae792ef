#include "interfaces/filtered_index.h"

#include <algorithm>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "interfaces/indexable.h"
#include "interfaces/common.h"
#include "interfaces/docstrings.h"
#include "interfaces/index.h"
#include "interfaces/ordering.h"
#include "interfaces/query.h"
#include "py/boundary.h"

namespace quillon {

namespace {

PyTypeObject* FILTERED_INDEX_TYPE = nullptr;

struct PyFilteredIndex {
  PyObject_HEAD
  // Immutable after construction; shared so engine work without the GIL keeps it alive.
  std::shared_ptr<const FilteredIndexData> data;
  // The holder of the engine the view came from: keeps the engine following
  // assignments after the Index is gone, and reports its objects to the
  // collector (interfaces/index.h).
  PyObject* holder;
};

const std::shared_ptr<const FilteredIndexData>& data_of(PyObject* self) {
  return reinterpret_cast<PyFilteredIndex*>(self)->data;
}

PyObject* holder_of_view(PyObject* self) { return reinterpret_cast<PyFilteredIndex*>(self)->holder; }

int filtered_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(holder_of_view(self));
  return 0;
}

// The holder goes (see interfaces/index.cpp, holder_clear), and so do the
// engine's tables the view shares, which hold the objects (and the values
// that may refer back to the view): an empty selection over empty tables
// takes their place, so a cleared view still answers.
int filtered_clear(PyObject* self) {
  auto* view = reinterpret_cast<PyFilteredIndex*>(self);
  std::shared_ptr<const FilteredIndexData> dropped;
  try {
    auto empty = std::make_shared<IndexAPI>();
    dropped = std::exchange(view->data, std::make_shared<const FilteredIndexData>(empty->query_maps, empty->items,
                                                                                  Bitmap(), uint64_t{0}));
  } catch (const std::exception&) {
    // No memory for the empty tables: the view keeps its own.
  }
  Py_CLEAR(view->holder);
  return 0;
}

void filtered_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reinterpret_cast<PyFilteredIndex*>(self)->data.~shared_ptr();
  Py_CLEAR(reinterpret_cast<PyFilteredIndex*>(self)->holder);
  type->tp_free(self);
  Py_DECREF(type);
  drain_deferred_releases();  // as Index's deallocator does
}

PyObject* filtered_reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    if (!no_positional(args, "reduced")) return nullptr;
    FilterMap filters = kwargs_to_query(kwargs);
    std::shared_ptr<const FilteredIndexData> data = data_of(self);
    return wrap_filtered(without_gil([&] { return data->reduced(filters); }), holder_of_view(self));
  });
}

PyObject* filtered_reduced_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    QueryPtr query = query_argument(args, kwargs);
    if (!query) return nullptr;
    std::shared_ptr<const FilteredIndexData> data = data_of(self);
    return wrap_filtered(without_gil([&] { return data->reduced_query(*query); }), holder_of_view(self));
  });
}

PyObject* filtered_collect(PyObject* self, PyObject*) {
  return py_boundary([&]() -> PyObject* { return collect_view(*data_of(self)); });
}

// A new independent Index holding exactly the objects the view selected.
PyObject* filtered_rebase(PyObject* self, PyObject*) {
  return py_boundary([&]() -> PyObject* {
    std::shared_ptr<const FilteredIndexData> data = data_of(self);
    std::vector<IndexAPI::BatchEntry> batch = IndexAPI::stored_objects(*data->items, data->allowed_items, data->epoch);
    auto engine = std::make_shared<IndexAPI>();
    if (!load_entries(engine, batch)) return nullptr;  // the partial engine is dropped
    return wrap_index(std::move(engine));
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
    {"order_by", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(filtered_order_by)),
     METH_VARARGS | METH_KEYWORDS, doc::kFilteredIndexOrderBy},
    {"counts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(filtered_counts)),
     METH_VARARGS | METH_KEYWORDS, doc::kFilteredIndexCounts},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot FILTERED_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(filtered_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(filtered_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(filtered_clear)},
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
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, FILTERED_SLOTS,
};

}  // namespace

PyTypeObject* filtered_index_type() {
  if (FILTERED_INDEX_TYPE == nullptr) FILTERED_INDEX_TYPE = build_type(&FILTERED_SPEC, "FilteredIndex");
  return FILTERED_INDEX_TYPE;
}

PyObject* wrap_filtered(FilteredIndexData data, PyObject* holder) {
  PyTypeObject* type = filtered_index_type();
  if (type == nullptr) throw PythonError{};
  auto shared = std::make_shared<const FilteredIndexData>(std::move(data));
  PyObject* self = check(type->tp_alloc(type, 0));
  new (&reinterpret_cast<PyFilteredIndex*>(self)->data) std::shared_ptr<const FilteredIndexData>(std::move(shared));
  reinterpret_cast<PyFilteredIndex*>(self)->holder = Py_XNewRef(holder);  // null from a cleared one
  return self;
}

namespace {

// The objects of `ids`, in id order. Each id costs two dependent cache
// misses over a large table (its slot, then the object whose count is
// raised), and one id's misses would otherwise be waited for before the next
// id's begin: within each batch the slots are found first, then each slot is
// fetched kSlotAhead ids before it is read and each object kObjectAhead ids
// before its count is raised, so the misses of a dozen ids overlap (1,464
// ids over 1M objects: 44-50 us, then 30).
PyObject* list_of(const ItemTable& table, const Bitmap& ids) {
  constexpr size_t kSlotAhead = 16;
  constexpr size_t kObjectAhead = 8;
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(ids.cardinality())));
  PyObject** out = reinterpret_cast<PyListObject*>(list.get())->ob_item;
  Py_ssize_t i = 0;
  bool missing = false;
  const StoredItem* slots[256];
  ids.for_each_batch([&](std::span<const uint32_t> batch) {
    const size_t n = batch.size();
    for (size_t k = 0; k < n; ++k) slots[k] = table.find(batch[k]);
    for (size_t k = 0; k < std::min(n, kSlotAhead); ++k) __builtin_prefetch(slots[k]);
    for (size_t k = 0; k < n; ++k) {
      if (k + kSlotAhead < n) __builtin_prefetch(slots[k + kSlotAhead]);
      if (k + kObjectAhead < n && slots[k + kObjectAhead] != nullptr)
        __builtin_prefetch(slots[k + kObjectAhead]->object, 1);
      const StoredItem* item = slots[k];
      if (item == nullptr || item->is_placeholder()) {
        missing = true;
        continue;
      }
      out[i++] = Py_NewRef(item->object);
    }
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

std::shared_ptr<const FilteredIndexData> view_data(PyObject* view) { return data_of(view); }

}  // namespace quillon
