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

// Value kinds, in the order of CastValue's alternatives (below).
enum Kind : size_t { kInt = 0, kFloat, kStr, kBool, kIterable, kInd, kUnknown, kMoment };

// AttrValue: a value as an object's attribute map and a container's
// snapshot keep it, in two words.
//
// The first word holds the Python object and, in its low three bits, the
// value's kind (objects and SharedPy boxes are at least 16-byte aligned);
// the second holds what the engine indexes without the GIL, read from the
// object once, with the GIL, when the value is converted:
//
//   kind      first word                   second word
//   Int       the int (owned)              its value
//   Float     the float (owned)            its value
//   Str       the str (owned)              its UTF-8 bytes (the str's own
//                                          buffer, or its cached UTF-8 copy;
//                                          the length is read from the str)
//   Bool      True or False (owned)        0 or 1
//   Moment    the date/datetime (owned)    key << 2 | clock
//   Iterable  the container (owned)        its ElementSnapshot block
//   Ind       a SharedPy box               unused
//   Unknown   a SharedPy box               unused
//
// numpy scalars are kept as the built-in object of the same value (what a
// read hands back anyway). An Ind or Unknown keeps a SharedPy box because the
// engine shares its handle (nested engines, exact-value maps) on threads that
// do not hold the GIL; every other kind is rebuilt for the engine as a
// PyValue (engine_value) with no Python object, so a value costs one strong
// reference and no converted copy.
//
// An AttrValue is moved, never copied. Destroying one releases its object
// at once with the GIL, or queues the release (release_py) without it.
class ElementSnapshot;

class AttrValue {
 public:
  AttrValue() = default;
  AttrValue(AttrValue&& o) noexcept : word_(std::exchange(o.word_, 0)), payload_(o.payload_) {}
  AttrValue& operator=(AttrValue&& o) noexcept {
    AttrValue old(std::move(*this));
    word_ = std::exchange(o.word_, 0);
    payload_ = o.payload_;
    return *this;
  }
  AttrValue(const AttrValue&) = delete;
  AttrValue& operator=(const AttrValue&) = delete;
  ~AttrValue() { reset(); }

  // Classifies x as PyValue::from_python does (GIL held, before any
  // Quillon lock; the same failures, nothing kept on failure).
  static AttrValue from_python(PyObject* x);

  bool empty() const { return word_ == 0; }
  Kind kind() const { return static_cast<Kind>(word_ & kTagMask); }

  // The Python object (borrowed): what a read hands back.
  PyObject* object() const {
    const uintptr_t p = word_ & ~kTagMask;
    return shares_box() ? SharedPy::object_of(p) : reinterpret_cast<PyObject*>(p);
  }

  // The value as the engine indexes it; no GIL needed.
  PyValue engine_value() const;
  // A container's elements (kind Iterable): shares the snapshot.
  ElementSnapshot snapshot() const;
  // A list, tuple, dict or set (a new reference the value takes over) and
  // its converted elements.
  static AttrValue container(PyObject* owned, ElementSnapshot elements);

  // Calls visit on every Python object this value holds (GIL held; for a
  // tp_traverse slot). Stops at and returns the first non-zero result.
  int traverse(visitproc visit, void* arg) const;

 private:
  static constexpr uintptr_t kTagMask = 7;
  static_assert(kMoment <= kTagMask);

  AttrValue(Kind kind, uintptr_t word, uint64_t payload) : word_(word | kind), payload_(payload) {}
  static AttrValue owning(Kind kind, PyObject* owned, uint64_t payload) {
    return AttrValue(kind, reinterpret_cast<uintptr_t>(owned), payload);
  }
  static AttrValue from_value(PyObject* x, PyValue&& v);

  bool shares_box() const { return kind() == kInd || kind() == kUnknown; }
  std::string_view str_view() const;
  void reset() noexcept;

  uintptr_t word_ = 0;
  uint64_t payload_ = 0;
};

static_assert(sizeof(AttrValue) == 16);

// The converted elements of one list, tuple or set value, in order (a set's in
// its iteration order): an immutable, reference-counted block of AttrValues in
// one allocation (16 bytes an element). An element that is itself a container
// is an AttrValue of kind Iterable carrying its own snapshot. Built by
// PyValue::from_python with the GIL held; read, shared and destroyed on any
// thread without it. The attribute map and the element tables indexing the
// value share one snapshot. An element holds a reference to its object (the
// container holds it too: no copy), so a container changed in place leaves
// the snapshot as it was.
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
    void push_back(AttrValue&& v);
    ElementSnapshot finish() &&;

   private:
    void grow(size_t capacity);
    Block* block_ = nullptr;  // count: the elements added so far
    size_t capacity_ = 0;
  };

  size_t size() const { return block_ ? block_->count : 0; }
  bool empty() const { return block_ == nullptr; }
  std::span<const AttrValue> elements() const;
  // Whether both share one block (the very same elements).
  bool same_as(const ElementSnapshot& o) const { return block_ == o.block_; }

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
  static AttrValue* items(Block* b) {
    return reinterpret_cast<AttrValue*>(reinterpret_cast<std::byte*>(b) + sizeof(Block));
  }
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

inline std::span<const AttrValue> ElementSnapshot::elements() const {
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
