// Reading a Python sequence argument once, written once for in_ and
// add_object_many.
#pragma once

#include <Python.h>

#include <vector>

#include "py/py_ref.h"

namespace quillon {

// Every item of `seq`, iterated once (GIL held). Its length only sizes the
// vector: a sequence without a usable len() is still iterated. False with the
// iteration's Python error set when iterating fails.
inline bool sequence_items(PyObject* seq, std::vector<PyRef>* out) {
  Py_ssize_t hint = PySequence_Size(seq);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  out->reserve(static_cast<size_t>(hint));
  PyRef it = PyRef::steal(PyObject_GetIter(seq));
  if (!it) return false;
  while (PyObject* item = PyIter_Next(it.get())) out->push_back(PyRef::steal(item));
  return !PyErr_Occurred();
}

}  // namespace quillon
