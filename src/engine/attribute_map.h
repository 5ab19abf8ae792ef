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

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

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

// Attribute-name id -> AttrValue, in insertion order (a replaced name keeps
// its place). One block of [count, capacity | values | keys], sized exactly
// on construction and grown by half on a new name; from kIndexedFrom entries
// a hash index of positions follows the keys (an object with thousands of
// attributes stays O(1) a lookup); below that a lookup scans the keys, which
// for a few dozen beats hashing. An empty map allocates nothing.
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
  const AttrValue* get(uint32_t key) const;
  size_t size() const { return block_ ? block_->count : 0; }

  // f(key, const AttrValue&) for every entry, in insertion order.
  template <typename F>
  void for_each(F&& f) const {
    if (!block_) return;
    const AttrValue* v = values();
    const uint32_t* k = keys();
    for (uint32_t i = 0; i < block_->count; ++i) f(k[i], v[i]);
  }

  // Heap bytes of the map itself (not of the values' objects).
  size_t memory_bytes() const;

 private:
  static constexpr uint32_t kIndexedFrom = 32;
  struct Block {
    uint32_t count;
    uint32_t capacity;
  };
  static size_t index_slots(uint32_t capacity) {
    size_t n = 1;
    while (n < 2 * size_t{capacity}) n <<= 1;
    return n;
  }
  static size_t block_bytes(uint32_t capacity);
  AttrValue* values() const { return reinterpret_cast<AttrValue*>(block_ + 1); }
  uint32_t* keys() const { return reinterpret_cast<uint32_t*>(values() + block_->capacity); }
  // Positions + 1 (0: empty), open addressing; present from kIndexedFrom.
  uint32_t* index() const { return keys() + block_->capacity; }
  void grow(uint32_t capacity);
  void reserve_for(uint32_t key);  // room for one more key unless it is held
  void index_key(uint32_t key, uint32_t position);
  int64_t find(uint32_t key) const;

  Block* block_ = nullptr;
};

}  // namespace quillon
