// The functions a pickled Index or Indexable is rebuilt with. They live in
// the private module Quillon._internal: the classes report the module
// "builtins", where pickle cannot find them, so a pickle refers to these
// functions instead (module quillon.cpp registers them).
#pragma once

#include <Python.h>

namespace quillon {

// A new reference to Quillon._internal.<name>, or null with an error set.
PyObject* rebuild_function(const char* name);

}  // namespace quillon
