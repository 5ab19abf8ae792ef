// What an object keeps of its attributes: a compact map from attribute-name
// id to AttrValue, sized to what it holds.
//
// An AttrValue is two words. The first holds the Python object and, in its
// low three bits, the value's kind (objects and SharedPy boxes are at least
// 16-byte aligned); the second holds what the engine indexes without the
// GIL, read from the object once, with the GIL, when the value is converted:
//
//   kind      first word                   second word
//   Int       the int (owned)              its value
//   Float     the float (owned)            its value
//   Str       the str (owned)              its UTF-8 bytes (the str's own
//                                          buffer, or its cached UTF-8 copy;
//                                          the length is read from the str)
//   Bool      True or False (owned)        0 or 1
//   Moment    the date/datetime (owned)    key, clock in the top two bits
//   Iterable  the container (owned)        its ElementSnapshot block
//   Ind       a SharedPy box               unused
//   Unknown   a SharedPy box               unused
//
// numpy scalars are kept as the built-in object of the same value (what a
// read hands back anyway). An Ind or Unknown keeps a SharedPy box because the
// engine shares its handle (nested engines, exact-value maps) on threads that
// do not hold the GIL; every other kind is rebuilt for the engine as a
// PyValue (engine_value) with no Python object, so the map holds one strong
// reference per value and no converted copy (a PyValue was 48 bytes and a
// 32-byte box).
//
// An AttrValue is moved, never copied. Destroying one releases its object
// at once with the GIL, or queues the release (release_py) without it.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/value.h"

namespace quillon {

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

// The names of a map's attributes, in insertion order. Objects that gained
// the same names in the same order (one class's instances, records loaded
// from one source) share one shape, as CPython's split-keys dicts and the
// hidden classes of JavaScript engines do: a map then keeps only its values.
// Shared shapes form a tree from the empty shape, one child per next name,
// made on first use; they are immutable and live as long as the process.
// Past kSharedUpTo names, or once kMaxShared shapes exist, a map gets a
// private shape of its own, grown in place (so neither hostile names nor
// huge objects grow the tree without bound). From kIndexedFrom names a shape
// carries a hash index of positions (lookups stay O(1)); below that a lookup
// scans the names, which for a few dozen beats hashing.
//
// Made, linked and grown with the GIL held (every write of a map holds it);
// engine readers without the GIL read a shape's names under the object's
// `attributes` mutex, which every writer of a private shape holds too.
class Shape {
 public:
  static constexpr uint32_t kIndexedFrom = 32;
  static constexpr uint32_t kSharedUpTo = 64;
  static constexpr size_t kMaxShared = size_t{1} << 16;

  static Shape* empty();  // the root of the shared tree
  // The shape of this shape's names followed by `key` (not among them):
  // the shared child, or a private shape (this one grown in place when it
  // is private and has room; a private one replaced is freed).
  Shape* with(uint32_t key);
  // Frees a private shape; a shared one stays.
  static void release(Shape* s);

  uint32_t count() const { return count_; }
  const uint32_t* keys() const { return keys_; }
  int64_t find(uint32_t key) const;
  bool shared() const { return shared_; }
  size_t bytes() const { return bytes_for(capacity_); }

 private:
  static size_t index_slots(uint32_t capacity) {
    if (capacity < kIndexedFrom) return 0;
    size_t n = 1;
    while (n < 2 * size_t{capacity}) n <<= 1;
    return n;
  }
  static size_t bytes_for(uint32_t capacity) {
    // At least the whole header: keys_ declares one name, which the empty
    // shape does not hold.
    return std::max(sizeof(Shape), offsetof(Shape, keys_) + (capacity + index_slots(capacity)) * sizeof(uint32_t));
  }
  static Shape* make(const Shape* from, uint32_t capacity, bool shared);
  uint32_t* index() { return keys_ + capacity_; }
  const uint32_t* index() const { return keys_ + capacity_; }
  void append(uint32_t key);

  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  bool shared_ = true;
  // Shared shapes: the children by next name, made with the first child,
  // and the child asked for last (objects are mostly built name by name in
  // one order: one comparison instead of a hash lookup).
  absl::flat_hash_map<uint32_t, Shape*>* children_ = nullptr;
  Shape* last_child_ = nullptr;
  uint32_t keys_[1];  // capacity_ names, then the index (flexible)
};

// Attribute-name id -> AttrValue, in insertion order (a replaced name keeps
// its place): a Shape and one block of values, sized exactly on construction
// and grown by half on a new name. An empty map allocates nothing.
//
// Allocated from Python's object allocator: every write, and the map's
// destruction, happens with the GIL held (construction, assignment, the
// collector's clear, the object's deallocation), and under the object's
// `attributes` mutex; readers without the GIL take that mutex, readers with
// the GIL need not (attribute reads). Not synchronised itself.
class AttributeMap {
 public:
  AttributeMap() = default;
  explicit AttributeMap(size_t capacity);
  AttributeMap(AttributeMap&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  AttributeMap& operator=(AttributeMap&& o) noexcept {
    AttributeMap old(std::move(*this));
    block_ = std::exchange(o.block_, nullptr);
    return *this;
  }
  AttributeMap(const AttributeMap&) = delete;
  AttributeMap& operator=(const AttributeMap&) = delete;
  ~AttributeMap();

  // Sets key's value; the replaced value is handed back to be dropped by the
  // caller (after its locks: dropping a value may run Python code).
  AttrValue insert(uint32_t key, AttrValue value);
  const AttrValue* get(uint32_t key) const {
    if (!block_) return nullptr;
    const int64_t at = block_->shape->find(key);
    return at < 0 ? nullptr : values() + at;
  }
  size_t size() const { return block_ ? block_->shape->count() : 0; }

  // f(key, const AttrValue&) for every entry, in insertion order.
  template <typename F>
  void for_each(F&& f) const {
    if (!block_) return;
    const AttrValue* v = values();
    const uint32_t* k = block_->shape->keys();
    for (uint32_t i = 0, n = block_->shape->count(); i < n; ++i) f(k[i], v[i]);
  }

  // Heap bytes of the map itself (its values' block and a private shape;
  // not the values' objects).
  size_t memory_bytes() const;

 private:
  struct Block {
    Shape* shape;
    uint32_t capacity;  // values
  };
  AttrValue* values() const { return reinterpret_cast<AttrValue*>(block_ + 1); }
  void grow(uint32_t capacity);

  Block* block_ = nullptr;
};

}  // namespace quillon
