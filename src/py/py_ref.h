// Python reference ownership and the GIL, written once for the whole module.
//
// Rules of use:
//  * PyRef owns one strong reference and may only be created, copied or
//    destroyed with the GIL held. Ways in: PyRef::steal (takes over a new
//    reference returned by the C API) and PyRef::new_ref (adds one to a
//    borrowed pointer). release() hands the reference back to the caller.
//  * SharedPy is the handle engine code keeps: an atomically counted box
//    around one strong reference. It may be copied and destroyed without the
//    GIL; when the last copy goes on a thread without the GIL, the Python
//    decrement is queued and performed the next time the module holds the GIL
//    (drain_deferred_releases, called on entry to and exit from every entry
//    point, and by the deallocators of the types that hold engines).
//  * GilRelease / GilAcquire are the only ways the module drops or takes the GIL.
//  * PythonError is thrown by C++ code after a C API call failed and left a
//    Python exception set; the entry-point boundary (py_boundary) returns the
//    error value and leaves that exception in place.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace quillon {

struct PythonError {};

// Throws PythonError if p is null (a C API call failed), else returns p.
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw PythonError{};
  return p;
}

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* p) { return PyRef(p); }
  static PyRef new_ref(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  // steal() that throws PythonError when the C API returned null.
  static PyRef checked(PyObject* p) { return PyRef(check(p)); }

  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Drops one reference now if this thread holds the GIL, else queues it.
void release_py(PyObject* p);
// release_py for an object whose destruction releases no other object (an
// exact int, float, str or bool): no chain of releases to bound.
void release_py_leaf(PyObject* p);
// Performs the queued decrements. GIL held; any pending Python exception is
// kept as it is. One atomic load when nothing is queued.
void drain_deferred_releases();

class SharedPy {
 public:
  SharedPy() = default;
  // GIL held: a new strong reference to p.
  static SharedPy new_ref(PyObject* p) {
    Py_INCREF(p);
    return SharedPy(new Box{{1}, p});
  }
  // Takes over a strong reference the caller owns (no GIL needed).
  static SharedPy steal(PyObject* p) { return SharedPy(new Box{{1}, p}); }

  SharedPy(const SharedPy& o) : box_(o.box_) {
    if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedPy(SharedPy&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  SharedPy& operator=(SharedPy o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~SharedPy() { reset(); }

  void reset() {
    Box* b = std::exchange(box_, nullptr);
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      release_py(b->obj);
      delete b;
    }
  }
  PyObject* get() const { return box_ ? box_->obj : nullptr; }
  explicit operator bool() const { return box_ != nullptr; }
  // GIL held: a new strong reference for handing to Python.
  PyObject* new_reference() const {
    Py_INCREF(box_->obj);
    return box_->obj;
  }

  // The box as one word, for a compact owner that keeps the kind of its
  // value beside it (its low four bits are zero: heap alignment).
  // into_raw() hands this handle's count to the word; from_raw() takes it
  // back; share_raw() adds a count for a new handle; object_of() reads the
  // object through the word.
  uintptr_t into_raw() && { return reinterpret_cast<uintptr_t>(std::exchange(box_, nullptr)); }
  static SharedPy from_raw(uintptr_t raw) { return SharedPy(reinterpret_cast<Box*>(raw)); }
  static SharedPy share_raw(uintptr_t raw) {
    auto* b = reinterpret_cast<Box*>(raw);
    b->refs.fetch_add(1, std::memory_order_relaxed);
    return SharedPy(b);
  }
  static PyObject* object_of(uintptr_t raw) { return reinterpret_cast<Box*>(raw)->obj; }

 private:
  struct alignas(16) Box {
    std::atomic<uint32_t> refs;
    PyObject* obj;
  };
  explicit SharedPy(Box* b) : box_(b) {}
  Box* box_ = nullptr;
};

// Releases the GIL for its lifetime (engine work). Must be created with the GIL.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs f() with the GIL released and returns its result, which is destroyed,
// if ever, by the caller with the GIL held again.
template <typename F>
auto without_gil(F&& f) {
  std::optional<decltype(f())> result;
  {
    GilRelease nogil;
    result.emplace(f());
  }
  return std::move(*result);
}

// Takes the GIL for its lifetime from any thread, holding it or not.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Blocks on a lock of the engine or of an object without stalling other
// Python threads: try first; if the lock is busy, wait with the GIL released,
// because its holder may need the GIL to finish. GIL held on entry and exit.
template <typename Lockable>
auto lock_releasing_gil(Lockable& m, const char* poisoned_message) {
  if (auto g = m.try_lock(poisoned_message)) return std::move(*g);
  GilRelease nogil;
  return m.lock(poisoned_message);
}

}  // namespace quillon
