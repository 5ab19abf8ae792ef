// The Python class Index: a thin shell over a shared IndexAPI engine.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/index.h"

namespace quillon {

struct PyIndex {
  PyObject_HEAD
  std::shared_ptr<IndexAPI> engine;  // shared: work running without the GIL keeps it alive
  PyObject* weakreflist;             // weak references to the Index (tp_weaklistoffset)
};

PyTypeObject* index_type();
// A new Index object around `engine` (GIL held).
PyObject* wrap_index(std::shared_ptr<IndexAPI> engine);

// Quillon._internal.rebuild_index(objs): a new Index holding the objects of
// the sequence, loaded in bulk; what a pickled Index is rebuilt from.
PyObject* rebuild_index(PyObject* module, PyObject* objs);

// Quillon._internal.memory_report(index): heap bytes of the index by
// structure (MemoryReport), nested engines included; for the benchmarks.
PyObject* memory_report(PyObject* module, PyObject* index);

}  // namespace quillon
