// Index.order_by and FilteredIndex.order_by (and, beside them, the other
// questions about the values an index holds rather than about its objects),
// over engine/ordering.h.
#pragma once

#include <Python.h>

namespace quillon {

// order_by(attribute, *, reverse=False, limit=None, offset=0) -> list
PyObject* index_order_by(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* filtered_order_by(PyObject* self, PyObject* args, PyObject* kwargs);
// counts(attribute) -> dict: each distinct number, string and bool held
// there (list, tuple and set elements included) -> how many objects hold it.
PyObject* index_counts(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* filtered_counts(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quillon
