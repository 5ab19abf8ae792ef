// PyValue: every attribute value the engine stores, indexes or compares — the
// Python object, a primitive cast from it (CastValue, which decides where the
// value is indexed) and a hash computed once. Built with the GIL held; copied
// and destroyed on any thread (Python references go through SharedPy). A list,
// tuple or set is converted whole when the value is built: the engine indexes
// that snapshot and never reads the container itself.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/short_string.h"
#include "py/py_ref.h"

namespace quillon {

struct IndexableState;  // engine/indexable_state.h

enum class IterKind : uint8_t { List, Dict, Tuple, Set };

class PyValue;

// Containers nested deeper than this within one value (the value itself
// counts as one) are refused with RecursionError, in line with Python's
// default recursion limit of 1000: Python itself can neither print nor
// compare a value nested deeper. Every walk over a value (its conversion,
// indexing, removal, destruction) is iterative, so the bound is not what
// keeps the C stack safe; it bounds the path check of the conversion (a
// linear scan, as Python's own repr does) and the path of each walk.
inline constexpr size_t kMaxContainerNesting = 1000;

// The converted elements of one list, tuple or set value, in order (a set's in
// its iteration order): an immutable, reference-counted block of PyValues in
// one allocation. An element that is itself a container is a PyValue of kind
// Iterable carrying its own snapshot. Built by PyValue::from_python with the
// GIL held; read, shared and destroyed on any thread without it. The attribute
// map and the element tables indexing the value share one snapshot. Elements
// keep only what indexing needs: no Python object for an Int, Float, Str,
// Bool or nested container element (an Ind or Unknown element keeps its
// object, which its identity and its nested index need).
class ElementSnapshot {
  // The header; the elements follow it in the same allocation.
  struct Block {
    std::atomic<uint32_t> refs;
    uint32_t count;
  };

 public:
  ElementSnapshot() = default;  // no elements: a dict, or an empty container
  ElementSnapshot(const ElementSnapshot& o) noexcept : block_(o.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ElementSnapshot(ElementSnapshot&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  ElementSnapshot& operator=(ElementSnapshot o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~ElementSnapshot() {
    if (block_) release(block_);
  }

  // Builds a snapshot element by element, in place in its block (no second
  // copy). Elements added but not finished are destroyed with the builder.
  class Builder {
   public:
    explicit Builder(size_t capacity_hint = 0);
    Builder(Builder&& o) noexcept
        : block_(std::exchange(o.block_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
    Builder& operator=(Builder&&) = delete;
    ~Builder();
    // Throws InternalFailure past 2**32 - 1 elements (element ids are 32-bit).
    void push_back(PyValue&& v);
    ElementSnapshot finish() &&;

   private:
    void grow(size_t capacity);
    Block* block_ = nullptr;  // count: the elements added so far
    size_t capacity_ = 0;
  };

  size_t size() const { return block_ ? block_->count : 0; }
  bool empty() const { return block_ == nullptr; }
  std::span<const PyValue> elements() const;

  // The block as one word (null for no elements), for a compact owner:
  // into_raw() hands this snapshot's count to the word, from_raw() takes it
  // back, share_raw() makes a new snapshot sharing it.
  uintptr_t into_raw() && { return reinterpret_cast<uintptr_t>(std::exchange(block_, nullptr)); }
  static ElementSnapshot from_raw(uintptr_t raw) {
    ElementSnapshot s;
    s.block_ = reinterpret_cast<Block*>(raw);
    return s;
  }
  static ElementSnapshot share_raw(uintptr_t raw) {
    ElementSnapshot s;
    s.block_ = reinterpret_cast<Block*>(raw);
    if (s.block_) s.block_->refs.fetch_add(1, std::memory_order_relaxed);
    return s;
  }

 private:
  static PyValue* items(Block* b) { return reinterpret_cast<PyValue*>(reinterpret_cast<std::byte*>(b) + sizeof(Block)); }
  // Drops one reference; the last one destroys the block without recursing
  // into nested snapshots (constant C stack at any depth).
  static void release(Block* b) noexcept;
  static void destroy(Block* b) noexcept;

  Block* block_ = nullptr;
};

struct PyIterable {
  ElementSnapshot elements;  // empty for a dict: a dict indexes nothing
  IterKind kind;
};

// An Indexable found as a value: the Python object and its shared state
// (attribute map and index list). Holding it never frees the object's id.
struct StoredIndexable {
  SharedPy python_handle;
  IndexableState* owned_handle;  // inside the object: alive while python_handle is
};

struct Unknown {};

// A datetime.date or datetime.datetime (exact types), matched and ordered by
// value within its clock: a date by its ordinal (date.toordinal()), a naive
// datetime by its microseconds since 0001-01-01T00:00, an aware one by those
// of its UTC instant (its utcoffset() taken when it is converted; one whose
// utcoffset() is None is naive, as in Python). Values of different clocks
// never equal or order against each other: a date is not a datetime, and
// Python refuses to order naive against aware datetimes.
enum class Clock : uint8_t { kDate = 0, kNaive, kAware };
struct Moment {
  int64_t key;
  Clock clock;
};

// Variant order is the kind number: Int, Float, Str, Bool, Iterable, Ind, Unknown, Moment.
using CastValue = std::variant<int64_t, double, ShortString, bool, PyIterable, StoredIndexable, Unknown, Moment>;

enum Kind : size_t { kInt = 0, kFloat, kStr, kBool, kIterable, kInd, kUnknown, kMoment };

class PyValue {
 public:
  // Classifies x (GIL held, before any Quillon lock is taken: an element's
  // __hash__ is Python code). A list, tuple or set is converted completely,
  // nested containers included, into an ElementSnapshot; each element is
  // owned (a new reference) while it is converted, and a list's length is
  // read again at every step, so code run by an element (or by another
  // thread once the GIL switches) may change the container without harm: the
  // snapshot holds the elements seen. A container that is already being
  // converted on the current path (a list holding itself) is skipped, with
  // the rest of its container converted.
  //
  // Failures change nothing; every reference taken is released:
  //  * InternalFailure "type checked: <error>" (the Python error cleared) for
  //    an int outside int64, text that is not valid UTF-8, a failing numpy
  //    truth slot, an Unknown whose hash() raises an Exception, or a set whose
  //    iteration fails — at any depth of a container;
  //  * PythonError with the exception set as itself when hash() raises
  //    something that is not an Exception (KeyboardInterrupt, SystemExit:
  //    the user's own code asked to stop), and RecursionError for containers
  //    nested deeper than kMaxContainerNesting.
  static PyValue from_python(PyObject* x);

  // Values rebuilt from what an object's attribute map keeps (no GIL
  // needed): the same kind and hash as from_python gives, without `obj` for
  // a number, string, bool, date or container (the engine never reads it),
  // sharing the handle of an Ind or Unknown.
  static PyValue of_int(int64_t i);
  static PyValue of_float(double d);
  static PyValue of_str(std::string_view utf8);
  static PyValue of_bool(bool b);
  static PyValue of_moment(Moment m);
  static PyValue of_container(ElementSnapshot elements, IterKind kind);
  static PyValue of_indexable(SharedPy handle, IndexableState* state);
  static PyValue of_unknown(SharedPy handle);

  Kind kind() const { return static_cast<Kind>(primitave.index()); }
  bool is_number() const { return kind() == kInt || kind() == kFloat; }

  // A new reference to what an attribute read hands back (GIL held): a fresh
  // int/float/str, the bool singletons, or the original object otherwise.
  PyObject* to_python() const;

  // Debug rendering used in query reprs: "PyValue { obj: Some(Py(0x..)), primitave: Int(5), hash: .. }".
  std::string debug() const;

  // Calls visit on every Python object this value holds a reference to, the
  // objects of its snapshot's elements included (for a tp_traverse slot;
  // GIL held). Stops at and returns the first non-zero result. Iterative.
  int traverse(visitproc visit, void* arg) const;

  // Key equality of exact-value maps: rejects on hash first; Int/Float/Bool by
  // number (a NaN equals nothing, itself included, as in Python; numbers are
  // never keys of an exact map, so this breaks no map), Str by bytes, Ind and
  // Unknown by object identity (and both hash the object's address, so equal
  // keys hash alike), an Iterable only equals the very same record.
  friend bool operator==(const PyValue& a, const PyValue& b);

  SharedPy obj;
  CastValue primitave;
  uint64_t hash = 0;
};

static_assert(std::is_nothrow_move_constructible_v<PyValue>);
static_assert(alignof(PyValue) <= 8);

inline std::span<const PyValue> ElementSnapshot::elements() const {
  if (!block_) return {};
  return {items(block_), block_->count};
}

// Maps keyed by PyValue hash the cached hash and nothing else.
struct PyValueHash {
  size_t operator()(const PyValue& v) const { return v.hash; }
};

// Rendering helpers shared with query reprs.
std::string debug_str(std::string_view utf8);   // "..." with escapes
std::string debug_float(double x);              // 1.0, 0.1, 1e16, 1.5e-7, NaN, inf, -0.0
std::string debug_py_address(PyObject* p);      // Py(0x7f..)

}  // namespace quillon
