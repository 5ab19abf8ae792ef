// Small helpers shared by the Python classes.
#pragma once

#include <Python.h>

#include <memory>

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

}  // namespace quillon
