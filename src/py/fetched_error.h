// FetchedError: the pending Python error taken out of the interpreter and
// owned until it is dropped or put back, so no path leaks or double-drops its
// three references. GIL held for its whole life.
#pragma once

#include <Python.h>

#include "py/py_ref.h"

namespace quillon {

class FetchedError {
 public:
  // Takes the pending error, normalized: value() is an exception instance.
  // All three are null when no error was pending.
  FetchedError() : FetchedError(true) {}
  // Takes the pending error as it is, to be put back unchanged by restore()
  // after running code that must start with no error pending.
  static FetchedError unnormalized() { return FetchedError(false); }

  PyObject* type() const { return type_.get(); }
  PyObject* value() const { return value_.get(); }
  PyObject* traceback() const { return traceback_.get(); }

  // Makes it the pending error again (PyErr_Restore); this holder is empty
  // afterwards.
  void restore() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

 private:
  explicit FetchedError(bool normalize) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (normalize) PyErr_NormalizeException(&type, &value, &traceback);
    type_ = PyRef::steal(type);
    value_ = PyRef::steal(value);
    traceback_ = PyRef::steal(traceback);
  }

  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

}  // namespace quillon
