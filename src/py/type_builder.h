// Building the module's type objects, written once for all four classes.
#pragma once

#include <Python.h>

#include "py/fetched_error.h"

namespace quillon {

// PyType_FromSpec that names the class when the type cannot be built: a
// RuntimeError "cannot build the type object of class X", with the
// interpreter's own error as its cause. Null with the error set on failure.
inline PyTypeObject* build_type(PyType_Spec* spec, const char* class_name) {
  PyObject* t = PyType_FromSpec(spec);
  if (t != nullptr) return reinterpret_cast<PyTypeObject*>(t);
  FetchedError cause;
  PyErr_Format(PyExc_RuntimeError, "cannot build the type object of class %s", class_name);
  if (cause.value() != nullptr) {
    FetchedError error;
    PyException_SetCause(error.value(), Py_NewRef(cause.value()));  // steals the new reference
    error.restore();
  }
  return nullptr;
}

}  // namespace quillon
