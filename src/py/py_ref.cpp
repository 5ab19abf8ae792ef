#include "py/py_ref.h"

#include <mutex>
#include <vector>

namespace quillon {

namespace {

// Decrements owed by threads that dropped a reference without the GIL.
// Leaked on purpose: references may be dropped during process exit.
struct DeferredReleases {
  std::mutex mu;
  std::vector<PyObject*> pending;
  std::atomic<bool> any{false};
};

DeferredReleases& deferred() {
  static auto* d = new DeferredReleases();
  return *d;
}

}  // namespace

void release_py(PyObject* p) {
  if (p == nullptr) return;
  if (PyGILState_Check()) {
    Py_DECREF(p);
    return;
  }
  DeferredReleases& d = deferred();
  std::lock_guard<std::mutex> lock(d.mu);
  d.pending.push_back(p);
  d.any.store(true, std::memory_order_release);
}

void drain_deferred_releases() {
  DeferredReleases& d = deferred();
  if (!d.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    batch.swap(d.pending);
    d.any.store(false, std::memory_order_release);
  }
  // Decrements may run arbitrary finalisers, which may queue more releases;
  // those wait for the next entry point.
  for (PyObject* p : batch) Py_DECREF(p);
}

}  // namespace quillon
