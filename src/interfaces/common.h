// Small helpers shared by the Python classes.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/indexable_state.h"
#include "interfaces/query.h"
#include "py/boundary.h"
#include "py/type_builder.h"

namespace quillon {

// Keyword-only methods: refuse positional arguments as the interpreter would.
inline bool no_positional(PyObject* args, const char* method) {
  if (args != nullptr && PyTuple_GET_SIZE(args) > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd were given", method,
                 PyTuple_GET_SIZE(args));
    return false;
  }
  return true;
}

// The `query` argument of reduced_query: a shared handle to its immutable tree
// (evaluation runs on it without the GIL; the handle keeps it alive), or null
// with a TypeError set.
inline QueryPtr query_argument(PyObject* args, PyObject* kwargs, const char* format = "O:reduced_query") {
  static const char* kwlist[] = {"query", nullptr};
  PyObject* query;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &query))
    return nullptr;
  QueryPtr expr = query_expr_of(query);
  if (!expr) {
    argument_type_error("query", query, "PyQueryExpr");
    return nullptr;
  }
  return expr;
}

// The container protocol Index and FilteredIndex share, over the engine
// object Of(self) hands out (an IndexAPI or a FilteredIndexData: anything with
// count() and holds(id, object)). The engine work runs without the GIL.
//
// len(): the number of objects held, without building a list.
template <auto Of>
Py_ssize_t container_length(PyObject* self) {
  Py_ssize_t n = -1;
  py_boundary([&]() -> int {
    auto held = Of(self);
    n = static_cast<Py_ssize_t>(without_gil([&] { return held->count(); }));
    return 0;
  });
  return n;
}

template <auto Of>
int container_bool(PyObject* self) {
  Py_ssize_t n = container_length<Of>(self);
  return n < 0 ? -1 : n > 0;
}

// `obj in x`: x holds that very object; False for anything else.
template <auto Of>
int container_contains(PyObject* self, PyObject* obj) {
  return py_boundary([&]() -> int {
    if (!is_indexable(obj)) return 0;
    auto held = Of(self);
    uint32_t id = state_of(obj)->id;
    return without_gil([&] { return held->holds(id, obj); }) ? 1 : 0;
  });
}

}  // namespace quillon
