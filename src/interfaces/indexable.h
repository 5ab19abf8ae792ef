// Indexable: the Python class whose instances the indexes hold. The state
// behind each instance, and the layout the engine reads, are in
// engine/indexable_state.h.
#pragma once

#include <Python.h>

#include "engine/indexable_state.h"

namespace quillon {

// The Indexable type object, created on first use (GIL held); creating it
// registers it with the engine (set_indexable_type).
PyTypeObject* indexable_type();

// Process-wide placeholders, created at module initialisation (GIL held).
// An empty item slot stands for the placeholder object (collect returns it).
PyObject* default_py_indexable();

// Quillon._internal.rebuild_indexable([cls]): a new, empty instance of cls
// (Indexable by default) made without __init__; what a pickled or copied
// Indexable is rebuilt from before its attributes are assigned (GIL held).
PyObject* rebuild_indexable(PyObject* module, PyObject* args);

}  // namespace quillon
