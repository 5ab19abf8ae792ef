// Building the module's type objects, written once for all four classes.
#pragma once

#include <Python.h>

namespace quillon {

// PyType_FromSpec that names the class when the type cannot be built: a
// RuntimeError "cannot build the type object of class X", with the
// interpreter's own error as its cause. Null with the error set on failure.
inline PyTypeObject* build_type(PyType_Spec* spec, const char* class_name) {
  PyObject* t = PyType_FromSpec(spec);
  if (t != nullptr) return reinterpret_cast<PyTypeObject*>(t);
  PyObject *type, *cause, *tb;
  PyErr_Fetch(&type, &cause, &tb);
  PyErr_NormalizeException(&type, &cause, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_Format(PyExc_RuntimeError, "cannot build the type object of class %s", class_name);
  if (cause != nullptr) {
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    PyErr_NormalizeException(&et, &ev, &etb);
    PyException_SetCause(ev, cause);  // steals cause
    PyErr_Restore(et, ev, etb);
  }
  return nullptr;
}

}  // namespace quillon
