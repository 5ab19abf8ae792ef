#include "interfaces/ordering.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/ordering.h"
#include "interfaces/filtered_index.h"
#include "interfaces/index.h"
#include "py/boundary.h"

namespace quillon {

namespace {

// The interpreter's wording: "order_by() argument 'limit' must be int or None, not float".
[[gnu::cold, gnu::noinline]] void bad_argument(const char* arg, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "order_by() argument '%s' must be %s, not %.50s", arg, expected,
               Py_TYPE(got)->tp_name);
  throw PythonError{};
}

// A count argument (limit, offset): an int, not negative, as a slice bound
// would be after normalisation; a value past 2**64 - 1 stands for "all".
uint64_t count_argument(const char* arg, PyObject* v, const char* expected) {
  if (!PyLong_Check(v)) bad_argument(arg, expected, v);
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw PythonError{};
  if (overflow < 0 || (overflow == 0 && x < 0)) {
    PyErr_Format(PyExc_ValueError, "order_by() argument '%s' must not be negative", arg);
    throw PythonError{};
  }
  return overflow > 0 ? UINT64_MAX : static_cast<uint64_t>(x);
}

OrderRequest order_request(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"attribute", "reverse", "limit", "offset", nullptr};
  PyObject* attr;
  int reverse = 0;
  PyObject* limit = Py_None;
  PyObject* offset = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pOO:order_by", const_cast<char**>(kwlist), &attr, &reverse,
                                   &limit, &offset))
    throw PythonError{};
  if (!PyUnicode_Check(attr)) bad_argument("attribute", "str", attr);
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(attr, &n);
  if (s == nullptr) throw PythonError{};
  OrderRequest r;
  r.attr = ShortString(std::string_view(s, static_cast<size_t>(n)));
  r.descending = reverse != 0;
  if (limit != Py_None) r.limit = count_argument("limit", limit, "int or None");
  if (offset != nullptr) r.offset = count_argument("offset", offset, "int");
  return r;
}

// The list of the objects of `ids`, in that order, skipping any id `keep`
// refuses (an object removed since the walk). GIL held; the item table's
// writers never wait for the GIL.
template <typename Keep>
PyObject* objects_of(const ItemTable& table, const std::vector<uint32_t>& ids, Keep&& keep) {
  std::vector<PyObject*> objects;
  objects.reserve(ids.size());
  for (uint32_t id : ids) {
    const StoredItem* item = table.find(id);
    if (item != nullptr && !item->is_placeholder() && keep(id)) objects.push_back(item->object);
  }
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(objects.size())));
  Py_ssize_t i = 0;
  for (PyObject* obj : objects) PyList_SET_ITEM(list.get(), i++, Py_NewRef(obj));
  return list.release();
}

}  // namespace

PyObject* index_order_by(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    OrderRequest request = order_request(args, kwargs);
    std::shared_ptr<IndexAPI> engine = reinterpret_cast<PyIndex*>(self)->engine;
    std::vector<uint32_t> ids = without_gil([&] { return order_ids(*engine, request); });
    // Members, then items (lock order); neither holder ever waits for the GIL.
    auto members = engine->allowed_items->read();
    auto table = engine->items->read();
    return objects_of(*table, ids, [&](uint32_t id) { return members->contains(id); });
  });
}

PyObject* filtered_order_by(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    OrderRequest request = order_request(args, kwargs);
    std::shared_ptr<const FilteredIndexData> view = view_data(self);
    std::vector<uint32_t> ids = without_gil([&] { return order_ids(*view, request); });
    auto table = view->items->read();
    return objects_of(*table, ids, [&](uint32_t id) { return table->held_since(id, view->epoch); });
  });
}

}  // namespace quillon
