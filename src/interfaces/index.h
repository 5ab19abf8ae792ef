// The Python class Index: a thin shell over a shared IndexAPI engine.
#pragma once

#include <Python.h>

#include <memory>
#include <span>

#include "engine/index.h"

namespace quillon {

struct PyIndex {
  PyObject_HEAD
  std::shared_ptr<IndexAPI> engine;  // shared: work running without the GIL keeps it alive
  PyObject* weakreflist;             // weak references to the Index (tp_weaklistoffset)
  PyObject* holder;                  // the engine's holder (below), shared with the views
};

// The engine's holder: a small GC-tracked object owning the engine for the
// collector. The engine holds a strong reference to every object it stores;
// an object may refer back to its Index or to a view of it (o.home = index,
// o.views = [view]), so those references must be reported to the collector,
// and reported once however many Python objects share the engine. The Index
// and each of its views hold (and report) the holder; the holder reports
// the stored objects. Views keep the holder, and with it the engine, alive
// after their Index is gone: the engine goes on following assignments to
// its objects, so a view narrows on current values for as long as it lives.
PyObject* new_engine_holder(std::shared_ptr<IndexAPI> engine);

PyTypeObject* index_type();
// A new Index object around `engine` (GIL held).
PyObject* wrap_index(std::shared_ptr<IndexAPI> engine);
// Loads `batch` into `engine` in bulk (GIL held; released for the work). A
// Ctrl-C runs its handler between steps: false when the handler raised (the
// objects loaded so far stay), true once all are in.
bool load_entries(const std::shared_ptr<IndexAPI>& engine, std::span<const IndexAPI::BatchEntry> batch);
// The holder of an Index's engine (borrowed).
PyObject* holder_of(PyObject* index);

// Quillon._internal.rebuild_index(objs): a new Index holding the objects of
// the sequence, loaded in bulk; what a pickled Index is rebuilt from.
PyObject* rebuild_index(PyObject* module, PyObject* objs);

// Quillon._internal.memory_report(index): heap bytes of the index by
// structure (MemoryReport), nested engines included; for the benchmarks.
PyObject* memory_report(PyObject* module, PyObject* index);

}  // namespace quillon
