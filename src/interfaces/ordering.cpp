#include "interfaces/ordering.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/structures/number_order/number_order.h"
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

// The Python number of an ordered key: an int for a whole number of at most
// 64 bits of magnitude (every int the index holds, and floats such as 3.0,
// which equal it), a float otherwise. Equal numbers have one key, so the
// result equals every number that key was made from.
PyObject* number_of_key(OrderedKey key) {
  constexpr OrderedKey kPositive = OrderedKey{1} << 75;
  constexpr OrderedKey kAllBits = (OrderedKey{1} << 76) - 1;
  if (key == kPositive) return PyLong_FromLong(0);  // 0, 0.0 and -0.0
  const bool negative = ((key >> 75) & 1) == 0;
  const OrderedKey p = negative ? kAllBits ^ key : key;  // negatives have every bit inverted
  const auto mantissa = static_cast<uint64_t>(p);      // the leading one explicit at bit 63
  const auto exponent = static_cast<unsigned>(p >> 64) & 0x7ff;
  if (NumberOrder::is_whole(key) && exponent - 1023 <= 63) {
    const uint64_t magnitude = mantissa >> (63 - (exponent - 1023));
    PyRef value = PyRef::checked(PyLong_FromUnsignedLongLong(magnitude));
    return negative ? PyNumber_Negative(value.get()) : value.release();
  }
  uint64_t bits = exponent == 0 ? mantissa >> 11  // subnormal: no leading one
                                : (uint64_t{exponent} << 52) | ((mantissa & ~(uint64_t{1} << 63)) >> 11);
  if (negative) bits |= uint64_t{1} << 63;
  return PyFloat_FromDouble(std::bit_cast<double>(bits));
}

ShortString counts_attribute(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"attribute", nullptr};
  PyObject* attr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:counts", const_cast<char**>(kwlist), &attr))
    throw PythonError{};
  if (!PyUnicode_Check(attr)) {
    PyErr_Format(PyExc_TypeError, "counts() argument 'attribute' must be str, not %.50s", Py_TYPE(attr)->tp_name);
    throw PythonError{};
  }
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(attr, &n);
  if (s == nullptr) throw PythonError{};
  return ShortString(std::string_view(s, static_cast<size_t>(n)));
}

// The date or datetime of a counted Moment: a date from its ordinal, a
// datetime from its microseconds after 0001-01-01T00:00 (ordinal 1), an
// aware one in UTC (equal to every datetime of that instant).
PyObject* moment_of_key(PyObject* datetime_module, OrderedKey key, Clock clock) {
  PyRef n = PyRef::checked(number_of_key(key));
  if (clock == Clock::kDate) {
    PyRef date = PyRef::checked(PyObject_GetAttrString(datetime_module, "date"));
    return PyObject_CallMethod(date.get(), "fromordinal", "O", n.get());
  }
  PyRef day = PyRef::checked(PyLong_FromLongLong(86400LL * 1000000));
  PyRef micros = PyRef::checked(PyNumber_Subtract(n.get(), day.get()));
  PyRef timedelta = PyRef::checked(PyObject_GetAttrString(datetime_module, "timedelta"));
  PyRef no_args = PyRef::checked(PyTuple_New(0));
  PyRef kwargs = PyRef::checked(Py_BuildValue("{s:O}", "microseconds", micros.get()));
  PyRef delta = PyRef::checked(PyObject_Call(timedelta.get(), no_args.get(), kwargs.get()));
  PyRef type = PyRef::checked(PyObject_GetAttrString(datetime_module, "datetime"));
  PyRef start = PyRef::checked(PyObject_GetAttrString(type.get(), "min"));
  if (clock == Clock::kAware) {
    PyRef timezone = PyRef::checked(PyObject_GetAttrString(datetime_module, "timezone"));
    PyRef utc = PyRef::checked(PyObject_GetAttrString(timezone.get(), "utc"));
    PyRef replace = PyRef::checked(PyObject_GetAttrString(start.get(), "replace"));
    PyRef tz_kwargs = PyRef::checked(Py_BuildValue("{s:O}", "tzinfo", utc.get()));
    start = PyRef::checked(PyObject_Call(replace.get(), no_args.get(), tz_kwargs.get()));
  }
  return PyNumber_Add(start.get(), delta.get());
}

PyObject* counts_dict(const std::vector<ValueCount>& counts) {
  PyRef datetime_module;
  PyRef out = PyRef::checked(PyDict_New());
  for (const ValueCount& c : counts) {
    PyRef key;
    switch (c.kind) {
      case ValueCount::kNumber: key = PyRef::checked(number_of_key(c.key)); break;
      case ValueCount::kText:
        key = PyRef::checked(PyUnicode_DecodeUTF8(c.text.data(), static_cast<Py_ssize_t>(c.text.size()), "strict"));
        break;
      case ValueCount::kBool: key = PyRef::checked(PyBool_FromLong(c.flag)); break;
      case ValueCount::kMoment:
        if (!datetime_module) datetime_module = PyRef::checked(PyImport_ImportModule("datetime"));
        key = PyRef::checked(moment_of_key(datetime_module.get(), c.key, c.clock));
        break;
    }
    PyRef n = PyRef::checked(PyLong_FromUnsignedLongLong(c.count));
    if (PyDict_SetItem(out.get(), key.get(), n.get()) < 0) throw PythonError{};
  }
  return out.release();
}

}  // namespace

PyObject* index_counts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    ShortString attr = counts_attribute(args, kwargs);
    std::shared_ptr<IndexAPI> engine = reinterpret_cast<PyIndex*>(self)->engine;
    return counts_dict(without_gil([&] { return value_counts(*engine, attr); }));
  });
}

PyObject* filtered_counts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    ShortString attr = counts_attribute(args, kwargs);
    std::shared_ptr<const FilteredIndexData> view = view_data(self);
    return counts_dict(without_gil([&] { return value_counts(*view, attr); }));
  });
}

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
