// The exception boundary of every Python entry point. Engine code throws
// InternalFailure; C API failures throw PythonError with the Python error
// already set. py_boundary turns both into a Python exception and the error
// value, so no C++ exception ever reaches the interpreter. Out of memory
// ends the process, as the interpreter would for its own allocations.
//
// It also performs the queue of Python references released without the GIL
// (py_ref.h), on the way in and on the way out: engine work of this very call
// (a reduce, an assignment, the last engine handle dropped by another thread)
// may have queued some, and they are freed before the call returns rather than
// at some later call. Each costs one atomic load when nothing is queued.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "core/base/failure.h"
#include "py/py_ref.h"

namespace quillon {

// The internal-failure class: `Quillon._internal.InternalFailure`, derived
// directly from BaseException so `except Exception` does not swallow it.
PyObject* internal_failure_type();
[[gnu::cold]] void raise_internal_failure(const char* message);

template <typename F>
auto py_boundary(F&& f) noexcept -> decltype(f()) {
  using R = decltype(f());
  static_assert(std::is_same_v<R, PyObject*> || std::is_same_v<R, int>);
  constexpr R kError = [] {
    if constexpr (std::is_same_v<R, PyObject*>) return static_cast<PyObject*>(nullptr);
    else return -1;
  }();
  drain_deferred_releases();
  // Runs on every way out, after the result or the error is made.
  struct DrainOnExit {
    ~DrainOnExit() { drain_deferred_releases(); }
  } drain_on_exit;
  try {
    return f();
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) raise_internal_failure("error without a Python exception");
  } catch (const InternalFailure& e) {
    raise_internal_failure(e.what());
  } catch (const std::bad_alloc&) {
    Py_FatalError("Quillon: out of memory");
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown internal failure");
  }
  return kError;
}

// Error helpers: set the Python error and return the error value in one line.
inline PyObject* type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  return nullptr;
}

// TypeError "argument 'arg': 'int' object cannot be converted to 'wanted'",
// naming `got`'s type; without `arg` (null) the message starts at the quote.
[[gnu::cold, gnu::noinline]] inline PyObject* argument_type_error(const char* arg, PyObject* got,
                                                                  const char* wanted) {
  if (arg == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(got)->tp_name, wanted);
  } else {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", arg,
                 Py_TYPE(got)->tp_name, wanted);
  }
  return nullptr;
}

}  // namespace quillon
