/*
 * Keeps an object's attributes in two linked allocations: a shape that gives each name id a
 * position, and a block with the values at the same positions. An insert looks the key up in the
 * shape, makes room in the block, switches to the shape that includes the new name and then builds
 * the value. The block stores no count; the shape's count says how many values are live, so the
 * two must change together. Nothing here locks.
 */
#include "engine/attribute_map.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "core/base/failure.h"
#include "engine/indexable_state.h"

namespace quillon {

// --- Shape ----------------------------------------------------------------

namespace {

size_t SHARED_SHAPES = 0;  // GIL-protected

// The mask is a power of two minus one. The multiplier is odd, so with 64 slots any 64 consecutive
// ids get 64 different slots.
uint32_t slot_of(uint32_t key, size_t mask) { return static_cast<uint32_t>((key * 0x9E3779B1u) & mask); }

}  // namespace

Shape* Shape::empty() {
  static Shape* root = make(nullptr, 0, true);  // made with the GIL, never freed
  return root;
}

Shape* Shape::make(const Shape* from, uint32_t capacity, bool shared) {
  void* raw = PyObject_Malloc(bytes_for(capacity));
  if (raw == nullptr) throw std::bad_alloc();
  auto* s = new (raw) Shape();
  s->capacity_ = capacity;
  s->shared_ = shared;
  // Needs capacity_ set first, since the index starts behind that many names; 0 marks an empty
  // slot.
  std::fill_n(s->index(), index_slots(capacity), 0u);
  if (from != nullptr)
    for (uint32_t i = 0; i < from->count_; ++i) s->append(from->keys_[i]);
  return s;
}

// The caller guarantees a free place and an absent key. The index stores position + 1, and being
// at most half full (capacity 40 gets 128 slots) it always ends the probe.
void Shape::append(uint32_t key) {
  const uint32_t at = count_++;
  keys_[at] = key;
  const size_t slots = index_slots(capacity_);
  if (slots == 0) return;
  uint32_t* ix = index();
  for (size_t i = slot_of(key, slots - 1);; i = (i + 1) & (slots - 1)) {
    if (ix[i] == 0) {
      ix[i] = at + 1;
      return;
    }
  }
}

int64_t Shape::find(uint32_t key) const {
  const size_t slots = index_slots(capacity_);
  if (slots == 0) {
    for (uint32_t i = 0; i < count_; ++i)
      if (keys_[i] == key) return i;
    return -1;
  }
  const uint32_t* ix = index();
  for (size_t i = slot_of(key, slots - 1);; i = (i + 1) & (slots - 1)) {
    if (ix[i] == 0) return -1;
    if (keys_[ix[i] - 1] == key) return ix[i] - 1;
  }
}

Shape* Shape::with(uint32_t key) {
  if (!shared_) {
    if (count_ < capacity_) {
      append(key);
      return this;
    }
    if (count_ >= UINT32_MAX / 4) fail("too many attributes");
    Shape* grown = make(this, count_ + count_ / 2 + 1, false);
    grown->append(key);
    // Freed only after the copy succeeded, so a failed allocation leaves this shape usable.
    release(this);
    return grown;
  }
  // A child has exactly one name more than its parent, found at the parent's count.
  if (last_child_ != nullptr && last_child_->keys_[count_] == key) return last_child_;
  if (count_ < kSharedUpTo && (SHARED_SHAPES < kMaxShared || children_ != nullptr)) {
    if (children_ == nullptr) children_ = new absl::flat_hash_map<uint32_t, Shape*>();
    // Existing children are still followed once the limit is reached. A new entry starts as null
    // and must be erased if no child is made, or a later lookup would return null.
    auto [it, fresh] = children_->try_emplace(key, nullptr);
    if (!fresh) return last_child_ = it->second;
    if (SHARED_SHAPES < kMaxShared) {
      try {
        Shape* child = make(this, count_ + 1, true);
        child->append(key);
        it->second = child;
        ++SHARED_SHAPES;
        return last_child_ = child;
      } catch (...) {
        children_->erase(it);
        throw;
      }
    }
    children_->erase(it);
  }
  // This shape may serve other maps, so it is copied: 64 names give a capacity of 97.
  Shape* own = make(this, count_ < 2 ? count_ + 1 : count_ + count_ / 2 + 1, false);
  own->append(key);
  return own;
}

void Shape::release(Shape* s) {
  if (s == nullptr || s->shared_) return;
  s->~Shape();
  PyObject_Free(s);
}

// --- AttributeMap ---------------------------------------------------------

AttributeMap::AttributeMap(size_t capacity) {
  // Clamped before narrowing, as a capacity of 2^32 would otherwise become 0.
  if (capacity > 0) grow(static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX / 4)));
}

AttributeMap::~AttributeMap() {
  if (!block_) return;
  AttrValue* v = values();
  // Values go before the shape, which holds their count.
  for (uint32_t i = 0, n = block_->shape->count(); i < n; ++i) v[i].~AttrValue();
  Shape::release(block_->shape);
  PyObject_Free(block_);
}

size_t AttributeMap::memory_bytes() const {
  if (!block_) return 0;
  size_t bytes = sizeof(Block) + block_->capacity * sizeof(AttrValue);
  if (!block_->shape->shared()) bytes += block_->shape->bytes();
  return bytes;
}

void AttributeMap::grow(uint32_t capacity) {
  void* raw = PyObject_Malloc(sizeof(Block) + capacity * sizeof(AttrValue));
  if (raw == nullptr) throw std::bad_alloc();
  Block* fresh = new (raw) Block{block_ ? block_->shape : Shape::empty(), capacity};
  if (block_ != nullptr) {
    AttrValue* from = values();
    auto* to = reinterpret_cast<AttrValue*>(fresh + 1);
    for (uint32_t i = 0, n = block_->shape->count(); i < n; ++i) {
      new (to + i) AttrValue(std::move(from[i]));
      from[i].~AttrValue();
    }
    PyObject_Free(block_);
  }
  block_ = fresh;
}

AttrValue AttributeMap::insert(uint32_t key, AttrValue value) {
  if (block_) {
    if (int64_t at = block_->shape->find(key); at >= 0) return std::exchange(values()[at], std::move(value));
  }
  const uint32_t count = static_cast<uint32_t>(size());
  if (!block_ || count == block_->capacity) {
    if (count >= UINT32_MAX / 4) fail("too many attributes");
    // Capacities run 1, 2, 3, 4, 6, 9 when starting from an empty map.
    grow(count < 2 ? count + 1 : count + count / 2);
  }
  // The shape last: if making it fails, the map is as it was (with room).
  block_->shape = block_->shape->with(key);
  // The shape already counts this value, so nothing may read or destroy the map before it is
  // built.
  new (values() + count) AttrValue(std::move(value));
  return AttrValue();
}

}  // namespace quillon
