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

// Decrements made while another decrement is running on this thread. A
// chain of objects each holding the next would otherwise be destroyed by
// recursion as deep as the chain; past a small depth the decrements are parked
// here and performed by the outermost one, in a loop.
constexpr int kMaxReleaseDepth = 64;
thread_local int RELEASE_DEPTH = 0;
thread_local std::vector<PyObject*>* PARKED = nullptr;

void decref_bounded(PyObject* p) {
  if (RELEASE_DEPTH >= kMaxReleaseDepth) {
    PARKED->push_back(p);
    return;
  }
  std::vector<PyObject*> parked;
  bool outermost = RELEASE_DEPTH == 0;
  if (outermost) PARKED = &parked;
  ++RELEASE_DEPTH;
  Py_DECREF(p);
  if (outermost) {
    while (!parked.empty()) {
      PyObject* next = parked.back();
      parked.pop_back();
      Py_DECREF(next);
    }
    PARKED = nullptr;
  }
  --RELEASE_DEPTH;
}

// True when the calling thread holds the GIL. PyGILState_Check cannot tell:
// once any sub-interpreter has been created in the process (even one that
// refused to import this module) the interpreter turns it into "always
// true", and engine threads would then decrement, and run finalisers,
// without the GIL. The thread state that holds the GIL is compared with
// this thread instead. Before 3.12 the current thread state is the GIL
// holder's, whichever thread that is, and its thread may end and free it
// meanwhile: it is compared with this thread's own state, never read.
bool this_thread_holds_gil() {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* holder = PyThreadState_GetUnchecked();
#elif PY_VERSION_HEX >= 0x030C0000
  PyThreadState* holder = _PyThreadState_UncheckedGet();
#else
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
#if PY_VERSION_HEX >= 0x030C0000
  return holder != nullptr && holder->thread_id == PyThread_get_thread_ident();
#endif
}

}  // namespace

void release_py_leaf(PyObject* p) {
  if (p != nullptr && this_thread_holds_gil()) {
    Py_DECREF(p);
    return;
  }
  release_py(p);
}

void release_py(PyObject* p) {
  if (p == nullptr) return;
  if (this_thread_holds_gil()) {
    decref_bounded(p);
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
  // Finalisers run here, also on the way out of a call that is raising: the
  // pending exception is set aside so that they neither see nor clear it.
  // They may release more references; with the GIL held those go at once, and
  // what other threads queue meanwhile waits for the next drain.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  for (PyObject* p : batch) decref_bounded(p);
  PyErr_Restore(type, value, tb);
}

}  // namespace quillon
