#include "engine/attribute_map.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "core/base/failure.h"
#include "engine/indexable_state.h"

namespace quillon {

namespace {

// A new reference to the built-in object of the same value as a numpy
// scalar's conversion: what a read hands back, and what the map keeps.
PyObject* builtin_of(const PyValue& v) {
  switch (v.kind()) {
    case kInt: return PyLong_FromLongLong(std::get<int64_t>(v.primitave));
    case kFloat: return PyFloat_FromDouble(std::get<double>(v.primitave));
    case kStr: {
      std::string_view s = std::get<ShortString>(v.primitave).view();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    default: return PyBool_FromLong(std::get<bool>(v.primitave));
  }
}

uint64_t bits_of(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

double double_of(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// The UTF-8 bytes of an exact str whose conversion asked for them: an ASCII
// str's own buffer, or the UTF-8 copy the str caches for good once asked.
const char* utf8_of_str(PyObject* s) {
  Py_ssize_t n;
  const char* data = PyUnicode_AsUTF8AndSize(s, &n);
  if (data == nullptr) fail("type checked: " + std::string("str has no UTF-8 form"));
  return data;
}

}  // namespace

AttrValue AttrValue::from_python(PyObject* x) {
  PyTypeObject* type = Py_TYPE(x);
  // The built-in kinds, which decide the same way in PyValue's classification
  // (exact type tests come first there too), without building a PyValue.
  if (type == &PyLong_Type) {
    long long i = PyLong_AsLongLong(x);
    if (i == -1 && PyErr_Occurred()) return from_value(x, PyValue::from_python(x));  // its failure
    return owning(kInt, Py_NewRef(x), static_cast<uint64_t>(i));
  }
  if (type == &PyFloat_Type) return owning(kFloat, Py_NewRef(x), bits_of(PyFloat_AS_DOUBLE(x)));
  if (type == &PyUnicode_Type) {
    Py_ssize_t n;
    const char* data = PyUnicode_AsUTF8AndSize(x, &n);
    if (data == nullptr) {
      PyErr_Clear();
      return from_value(x, PyValue::from_python(x));  // its failure
    }
    return owning(kStr, Py_NewRef(x), reinterpret_cast<uintptr_t>(data));
  }
  if (type == &PyBool_Type) return owning(kBool, Py_NewRef(x), x == Py_True ? 1 : 0);
  return from_value(x, PyValue::from_python(x));
}

AttrValue AttrValue::from_value(PyObject* x, PyValue&& v) {
  switch (v.kind()) {
    case kInt:
    case kFloat:
    case kStr:
    case kBool: {
      // A numpy scalar (the built-in types took the fast way): kept as the
      // built-in object of its value.
      PyObject* built = builtin_of(v);
      if (built == nullptr) throw PythonError{};
      switch (v.kind()) {
        case kInt: return owning(kInt, built, static_cast<uint64_t>(std::get<int64_t>(v.primitave)));
        case kFloat: return owning(kFloat, built, bits_of(std::get<double>(v.primitave)));
        case kStr: {
          AttrValue out = owning(kStr, built, 0);
          out.payload_ = reinterpret_cast<uintptr_t>(utf8_of_str(built));
          return out;
        }
        default: return owning(kBool, built, std::get<bool>(v.primitave) ? 1 : 0);
      }
    }
    case kMoment: {
      const Moment& m = std::get<Moment>(v.primitave);
      return owning(kMoment, Py_NewRef(x), (static_cast<uint64_t>(m.key) << 2) | static_cast<uint64_t>(m.clock));
    }
    case kIterable: {
      auto& it = std::get<PyIterable>(v.primitave);
      return owning(kIterable, Py_NewRef(x), std::move(it.elements).into_raw());
    }
    default:  // Ind, Unknown: the box is shared with the engine
      return AttrValue(v.kind(), std::move(v.obj).into_raw(), 0);
  }
}

std::string_view AttrValue::str_view() const {
  auto* s = reinterpret_cast<PyObject*>(word_ & ~kTagMask);
  const char* data = reinterpret_cast<const char*>(payload_);
  // Immutable fields of a str this value holds: readable without the GIL.
  const size_t n = PyUnicode_IS_COMPACT_ASCII(s)
                       ? static_cast<size_t>(PyUnicode_GET_LENGTH(s))
                       : static_cast<size_t>(reinterpret_cast<PyCompactUnicodeObject*>(s)->utf8_length);
  return {data, n};
}

PyValue AttrValue::engine_value() const {
  switch (kind()) {
    case kInt: return PyValue::of_int(static_cast<int64_t>(payload_));
    case kFloat: return PyValue::of_float(double_of(payload_));
    case kStr: return PyValue::of_str(str_view());
    case kBool: return PyValue::of_bool(payload_ != 0);
    case kMoment:
      return PyValue::of_moment(Moment{static_cast<int64_t>(payload_) >> 2, static_cast<Clock>(payload_ & 3)});
    case kIterable: {
      PyTypeObject* t = Py_TYPE(object());
      IterKind k = t == &PyList_Type    ? IterKind::List
                   : t == &PyTuple_Type ? IterKind::Tuple
                   : t == &PyDict_Type  ? IterKind::Dict
                                        : IterKind::Set;
      return PyValue::of_container(ElementSnapshot::share_raw(payload_), k);
    }
    case kInd: {
      SharedPy handle = SharedPy::share_raw(word_ & ~kTagMask);
      IndexableState* state = state_of(handle.get());
      return PyValue::of_indexable(std::move(handle), state);
    }
    default: return PyValue::of_unknown(SharedPy::share_raw(word_ & ~kTagMask));
  }
}

int AttrValue::traverse(visitproc visit, void* arg) const {
  if (word_ == 0) return 0;
  if (int r = visit(object(), arg)) return r;
  if (kind() != kIterable || payload_ == 0) return 0;
  // The snapshot's elements hold references of their own (Ind, Unknown).
  PyValue elements = PyValue::of_container(ElementSnapshot::share_raw(payload_), IterKind::List);
  return elements.traverse(visit, arg);
}

void AttrValue::reset() noexcept {
  const uintptr_t w = std::exchange(word_, 0);
  if (w == 0) return;
  const Kind k = static_cast<Kind>(w & kTagMask);
  const uintptr_t p = w & ~kTagMask;
  if (k == kInd || k == kUnknown) {
    SharedPy::from_raw(p);  // dropped here
    return;
  }
  if (k == kIterable) ElementSnapshot::from_raw(payload_);  // dropped here
  if (k <= kBool) {
    release_py_leaf(reinterpret_cast<PyObject*>(p));  // an exact int, float, str or bool
    return;
  }
  release_py(reinterpret_cast<PyObject*>(p));
}

// --- Shape ----------------------------------------------------------------

namespace {

size_t SHARED_SHAPES = 0;  // GIL-protected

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
  std::fill_n(s->index(), index_slots(capacity), 0u);
  if (from != nullptr)
    for (uint32_t i = 0; i < from->count_; ++i) s->append(from->keys_[i]);
  return s;
}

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
    release(this);
    return grown;
  }
  if (last_child_ != nullptr && last_child_->keys_[count_] == key) return last_child_;
  if (count_ < kSharedUpTo && (SHARED_SHAPES < kMaxShared || children_ != nullptr)) {
    if (children_ == nullptr) children_ = new absl::flat_hash_map<uint32_t, Shape*>();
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
  if (capacity > 0) grow(static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX / 4)));
}

AttributeMap::~AttributeMap() {
  if (!block_) return;
  AttrValue* v = values();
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
    grow(count < 2 ? count + 1 : count + count / 2);
  }
  // The shape last: if making it fails, the map is as it was (with room).
  block_->shape = block_->shape->with(key);
  new (values() + count) AttrValue(std::move(value));
  return AttrValue();
}

}  // namespace quillon
