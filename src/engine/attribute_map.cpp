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
  release_py(reinterpret_cast<PyObject*>(p));
}

// --- AttributeMap ---------------------------------------------------------

size_t AttributeMap::block_bytes(uint32_t capacity) {
  size_t bytes = sizeof(Block) + capacity * (sizeof(AttrValue) + sizeof(uint32_t));
  if (capacity >= kIndexedFrom) bytes += index_slots(capacity) * sizeof(uint32_t);
  return bytes;
}

AttributeMap::AttributeMap(size_t capacity) {
  if (capacity > 0) grow(static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX / 2)));
}

AttributeMap::~AttributeMap() {
  if (!block_) return;
  AttrValue* v = values();
  for (uint32_t i = 0; i < block_->count; ++i) v[i].~AttrValue();
  PyObject_Free(block_);
}

size_t AttributeMap::memory_bytes() const { return block_ ? block_bytes(block_->capacity) : 0; }

void AttributeMap::grow(uint32_t capacity) {
  void* raw = PyObject_Malloc(block_bytes(capacity));
  if (raw == nullptr) throw std::bad_alloc();
  Block* fresh = new (raw) Block{0, capacity};
  std::swap(block_, fresh);  // `fresh` is the old block now
  if (capacity >= kIndexedFrom) std::fill_n(index(), index_slots(capacity), 0u);
  if (fresh == nullptr) return;
  auto* from = reinterpret_cast<AttrValue*>(fresh + 1);
  auto* from_keys = reinterpret_cast<uint32_t*>(from + fresh->capacity);
  AttrValue* to = values();
  for (uint32_t i = 0; i < fresh->count; ++i) {
    new (to + i) AttrValue(std::move(from[i]));
    from[i].~AttrValue();
    keys()[i] = from_keys[i];
    if (capacity >= kIndexedFrom) index_key(from_keys[i], i);
  }
  block_->count = fresh->count;
  PyObject_Free(fresh);
}

void AttributeMap::index_key(uint32_t key, uint32_t position) {
  const size_t mask = index_slots(block_->capacity) - 1;
  uint32_t* slots = index();
  for (size_t at = (key * 0x9E3779B1u) & mask;; at = (at + 1) & mask) {
    if (slots[at] == 0) {
      slots[at] = position + 1;
      return;
    }
  }
}

int64_t AttributeMap::find(uint32_t key) const {
  if (!block_) return -1;
  const uint32_t* k = keys();
  if (block_->capacity < kIndexedFrom) {
    for (uint32_t i = 0; i < block_->count; ++i)
      if (k[i] == key) return i;
    return -1;
  }
  const size_t mask = index_slots(block_->capacity) - 1;
  const uint32_t* slots = index();
  for (size_t at = (key * 0x9E3779B1u) & mask;; at = (at + 1) & mask) {
    if (slots[at] == 0) return -1;
    if (k[slots[at] - 1] == key) return slots[at] - 1;
  }
}

const AttrValue* AttributeMap::get(uint32_t key) const {
  int64_t at = find(key);
  return at < 0 ? nullptr : values() + at;
}

void AttributeMap::reserve_for(uint32_t key) {
  const uint32_t count = block_ ? block_->count : 0;
  if ((block_ && count < block_->capacity) || find(key) >= 0) return;
  if (count >= UINT32_MAX / 4) fail("too many attributes");
  grow(count < 2 ? count + 1 : count + count / 2);
}

AttrValue AttributeMap::insert(uint32_t key, AttrValue value) {
  if (int64_t at = find(key); at >= 0) return std::exchange(values()[at], std::move(value));
  reserve_for(key);
  const uint32_t count = block_->count;
  new (values() + count) AttrValue(std::move(value));
  keys()[count] = key;
  if (block_->capacity >= kIndexedFrom) index_key(key, count);
  ++block_->count;
  return AttrValue();
}

}  // namespace quillon
