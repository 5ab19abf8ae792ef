#include "engine/types.h"

#include <atomic>

#include "py/fetched_error.h"

namespace quillon {

namespace {

// numpy.<name> if numpy imports and the attribute is a type; errors cleared.
// Read from the module's namespace, not through its __getattr__ hook, which
// answers removed aliases (numpy 1.24's `bool`) with a FutureWarning.
PyTypeObject* numpy_type(PyObject* numpy, const char* name) {
  if (numpy == nullptr) return nullptr;
  PyObject* dict = PyModule_GetDict(numpy);
  PyObject* t = dict ? PyDict_GetItemString(dict, name) : nullptr;  // borrowed
  if (t == nullptr || !PyType_Check(t)) {
    PyErr_Clear();
    return nullptr;
  }
  Py_INCREF(t);  // kept for the life of the process
  return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace

const TypeTables& type_tables() {
  static TypeTables tables;
  static std::atomic<bool> ready{false};
  if (ready.load(std::memory_order_acquire)) return tables;

  // Save any pending error: classification can run while one is set.
  FetchedError pending = FetchedError::unnormalized();
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) PyErr_Clear();
  TypeTables t{{&PyLong_Type, numpy_type(numpy, "int64")},
               {&PyFloat_Type, numpy_type(numpy, "float64")},
               {&PyUnicode_Type, numpy_type(numpy, "str_")},
               {&PyBool_Type, numpy_type(numpy, "bool")}};
  Py_XDECREF(numpy);
  pending.restore();

  // The import may have let another thread publish first; the GIL orders us.
  if (!ready.load(std::memory_order_acquire)) {
    tables = t;
    ready.store(true, std::memory_order_release);
  }
  return tables;
}

}  // namespace quillon
