// What an object keeps of its attributes: a compact map from attribute-name
// id to AttrValue (engine/value.h: two words a value), its names shared with
// the objects that gained the same names in the same order.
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
