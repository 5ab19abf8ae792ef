// Module entry: `import Quillon`. Single-phase initialisation, one
// interpreter per process; the module object and the four classes are created
// once and cached for the life of the process (nothing is torn down at exit).
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "interfaces/indexable.h"
#include "interfaces/filtered_index.h"
#include "interfaces/index.h"
#include "interfaces/pickling.h"
#include "interfaces/query.h"
#include "core/structures/string_interner/string_interner.h"
#include "py/boundary.h"
#include "py/fetched_error.h"

namespace quillon {

namespace {

PyObject* MODULE = nullptr;                  // published once, under the GIL
std::atomic<int64_t> INTERPRETER_ID{-1};     // the interpreter that imported first
PyObject* INTERNAL_FAILURE = nullptr;
PyObject* INTERNAL_MODULE = nullptr;         // Quillon._internal, kept for the life of the process

#ifndef QUILLON_VERSION
#error "QUILLON_VERSION is defined by meson.build from the project version"
#endif

// Converts one argument of sum_as_string through __index__ to size_t,
// naming the argument in the error as the interpreter's own parsers do.
bool to_size(PyObject* arg, const char* name, size_t* out) {
  PyObject* index = PyNumber_Index(arg);
  if (index != nullptr) {
    *out = PyLong_AsSize_t(index);
    Py_DECREF(index);
    if (!(*out == static_cast<size_t>(-1) && PyErr_Occurred())) return true;
  }
  FetchedError error;
  PyErr_Format(error.type(), "argument '%s': %S", name, error.value());
  return false;
}

PyObject* sum_as_string(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"a", "b", nullptr};
    PyObject *a, *b;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:sum_as_string", const_cast<char**>(kwlist), &a, &b))
      return nullptr;
    size_t x, y;
    if (!to_size(a, "a", &x) || !to_size(b, "b", &y)) return nullptr;
    return PyUnicode_FromString(std::to_string(x + y).c_str());  // wraps modulo 2^width
  });
}

PyMethodDef SUM_AS_STRING_DEF = {
    "sum_as_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sum_as_string)),
    METH_VARARGS | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string."};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "Quillon",
    "A Python module implemented natively: in-memory attribute indexes over Python objects.",
    0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Appends name to __all__ (created on first use), then sets the attribute.
void add(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
  }
  PyRef text = PyRef::checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) throw PythonError{};
  if (PyObject_SetAttrString(module, name, value) < 0) throw PythonError{};
}

void add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) throw PythonError{};
  add(module, name, reinterpret_cast<PyObject*>(type));
}

// Test hook: how many attribute names the process has interned (reads of
// missing names must not add any).
PyObject* interned_names(PyObject*, PyObject*) { return PyLong_FromSize_t(INTERNER().size()); }

// What pickles of Index and Indexable objects are rebuilt with (pickle finds
// them by module and name, so the names are fixed once published), and the
// test hook.
PyMethodDef INTERNAL_METHODS[] = {
    {"rebuild_index", rebuild_index, METH_O, "rebuild_index($module, objs, /)\n--\n\n"},
    {"rebuild_indexable", rebuild_indexable, METH_VARARGS, "rebuild_indexable($module, cls=None, /)\n--\n\n"},
    {"interned_names", interned_names, METH_NOARGS, "interned_names($module, /)\n--\n\n"},
    {"memory_report", memory_report, METH_O, "memory_report($module, index, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The internal-failure class lives in a private module, `Quillon._internal`,
// registered in sys.modules so tests and callers can import it by name.
void register_internal_module() {
  if (INTERNAL_FAILURE == nullptr) {
    INTERNAL_FAILURE = check(PyErr_NewExceptionWithDoc(
        "Quillon._internal.InternalFailure",
        "An internal failure of the Quillon engine; the message names it.", PyExc_BaseException, nullptr));
  }
  PyRef internal = PyRef::checked(PyModule_New("Quillon._internal"));
  if (PyModule_AddObjectRef(internal.get(), "InternalFailure", INTERNAL_FAILURE) < 0) throw PythonError{};
  if (PyModule_AddFunctions(internal.get(), INTERNAL_METHODS) < 0) throw PythonError{};
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_SetItemString(modules, "Quillon._internal", internal.get()) < 0) throw PythonError{};
  Py_XSETREF(INTERNAL_MODULE, internal.release());
}

PyObject* init_module() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  int64_t expected = -1;
  if (!INTERPRETER_ID.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Quillon cannot be initialised in more than one interpreter: "
                    "sub-interpreters are not supported");
    return nullptr;
  }
  if (MODULE != nullptr) return Py_NewRef(MODULE);
  register_internal_module();

  PyRef module = PyRef::checked(PyModule_Create(&MODULE_DEF));
  PyObject* name = check(PyModule_GetNameObject(module.get()));
  PyRef name_ref = PyRef::steal(name);
  PyRef fn = PyRef::checked(PyCMethod_New(&SUM_AS_STRING_DEF, module.get(), name, nullptr));
  PyRef fn_name = PyRef::checked(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!PyUnicode_Check(fn_name.get())) {
    PyErr_SetString(PyExc_TypeError, "function name is not a str");
    return nullptr;
  }
  add(module.get(), PyUnicode_AsUTF8(fn_name.get()), fn.get());
  add_type(module.get(), "Index", index_type());
  add_type(module.get(), "Indexable", indexable_type());
  add_type(module.get(), "FilteredIndex", filtered_index_type());
  add_type(module.get(), "PyQueryExpr", pyqueryexpr_type());
  // After the registered names, and not in __all__: the package version.
  if (PyModule_AddStringConstant(module.get(), "__version__", QUILLON_VERSION) < 0) throw PythonError{};
  if (default_py_indexable() == nullptr) throw PythonError{};

  MODULE = module.release();
  return Py_NewRef(MODULE);
}

}  // namespace

PyObject* internal_failure_type() { return INTERNAL_FAILURE; }

PyObject* rebuild_function(const char* name) {
  if (INTERNAL_MODULE == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Quillon._internal is not initialised");
    return nullptr;
  }
  return PyObject_GetAttrString(INTERNAL_MODULE, name);
}

void raise_internal_failure(const char* message) {
  PyErr_SetString(INTERNAL_FAILURE ? INTERNAL_FAILURE : PyExc_SystemError, message);
}

}  // namespace quillon

PyMODINIT_FUNC PyInit_Quillon() {
  return quillon::py_boundary([] { return quillon::init_module(); });
}
