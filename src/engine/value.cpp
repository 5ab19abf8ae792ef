#include "engine/value.h"

#include <datetime.h>

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "core/base/failure.h"
#include "core/base/hash.h"
#include "engine/indexable_state.h"
#include "engine/types.h"
#include "py/fetched_error.h"

namespace quillon {

namespace {

// Renders the pending Python error as "TypeName: message" and clears it.
std::string take_python_error() {
  FetchedError error;
  std::string out = error.type() ? reinterpret_cast<PyTypeObject*>(error.type())->tp_name : "Error";
  if (error.value() != nullptr) {
    if (PyObject* s = PyObject_Str(error.value())) {
      Py_ssize_t n;
      if (const char* text = PyUnicode_AsUTF8AndSize(s, &n); text && n > 0) {
        out += ": ";
        out.append(text, n);
      }
      Py_DECREF(s);
    }
    PyErr_Clear();
  }
  return out;
}

[[noreturn, gnu::cold]] void type_checked_failure() { fail("type checked: " + take_python_error()); }

bool in(PyTypeObject* t, PyTypeObject* const (&types)[2]) { return t == types[0] || (types[1] && t == types[1]); }

uint64_t word_hash(uint64_t a, uint64_t b, uint64_t kind_plus_one) {
  WordHasher h;
  h.add(a);
  h.add(b);
  h.add(kind_plus_one);
  return h.finish();
}

uint64_t halves_hash(uint64_t bits, uint64_t kind_plus_one) {
  return word_hash(bits & 0xffffffffu, bits >> 32, kind_plus_one);
}

uint64_t str_hash(std::string_view s) {
  uint64_t d = digest_bytes(s);
  WordHasher h;
  h.add(d & 0xffffffffu);
  h.add(d >> 32);
  h.add(0xff);
  h.add(kStr + 1);
  return h.finish();
}

// Days before the first of `month` in `year` plus `day` counted from
// 0001-01-01 as 1: date.toordinal() of the proleptic Gregorian calendar.
int64_t ordinal(int64_t year, int64_t month, int64_t day) {
  static const int kBeforeMonth[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int64_t y = year - 1;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return y * 365 + y / 4 - y / 100 + y / 400 + kBeforeMonth[month] + (leap && month > 2 ? 1 : 0) + day;
}

// The Moment of a date or datetime of exactly those types; none for any other
// object. An aware datetime's utcoffset() runs Python code (its tzinfo's):
// the GIL is held, and a failure or an offset that is not a timedelta is a
// conversion failure.
std::optional<Moment> moment_of(PyObject* x, PyTypeObject* type) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) type_checked_failure();
  }
  if (type == PyDateTimeAPI->DateType)
    return Moment{ordinal(PyDateTime_GET_YEAR(x), PyDateTime_GET_MONTH(x), PyDateTime_GET_DAY(x)), Clock::kDate};
  if (type != PyDateTimeAPI->DateTimeType) return std::nullopt;
  const int64_t days = ordinal(PyDateTime_GET_YEAR(x), PyDateTime_GET_MONTH(x), PyDateTime_GET_DAY(x));
  const int64_t seconds = ((days * 24 + PyDateTime_DATE_GET_HOUR(x)) * 60 + PyDateTime_DATE_GET_MINUTE(x)) * 60 +
                          PyDateTime_DATE_GET_SECOND(x);
  const int64_t micros = seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(x);
  if (!_PyDateTime_HAS_TZINFO(x)) return Moment{micros, Clock::kNaive};
  PyObject* offset = PyObject_CallMethod(x, "utcoffset", nullptr);
  if (offset == nullptr) type_checked_failure();
  PyRef held = PyRef::steal(offset);
  if (offset == Py_None) return Moment{micros, Clock::kNaive};
  if (!PyDelta_Check(offset)) {
    PyErr_SetString(PyExc_TypeError, "utcoffset() did not return a timedelta");
    type_checked_failure();
  }
  const int64_t shift = (int64_t{PyDateTime_DELTA_GET_DAYS(offset)} * 86400 + PyDateTime_DELTA_GET_SECONDS(offset)) *
                            1000000 +
                        PyDateTime_DELTA_GET_MICROSECONDS(offset);
  return Moment{micros - shift, Clock::kAware};
}

// A value that is not a list, tuple, dict or set. `x` is owned by the caller
// for the whole call (hash() may run Python code).
PyValue convert_scalar(PyObject* x) {
  const TypeTables& t = type_tables();
  PyTypeObject* type = Py_TYPE(x);
  PyValue v;
  if (in(type, t.int_types)) {
    long long i = PyLong_AsLongLong(x);
    if (i == -1 && PyErr_Occurred()) type_checked_failure();
    v = PyValue::of_int(i);
  } else if (in(type, t.float_types)) {
    double d = type == &PyFloat_Type ? PyFloat_AS_DOUBLE(x) : PyFloat_AsDouble(x);
    if (d == -1.0 && PyErr_Occurred()) type_checked_failure();
    v = PyValue::of_float(d);
  } else if (in(type, t.str_types)) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(x, &n);
    if (s == nullptr) type_checked_failure();
    v = PyValue::of_str(std::string_view(s, static_cast<size_t>(n)));
  } else if (in(type, t.bool_types)) {
    bool b;
    if (type == &PyBool_Type) {
      b = x == Py_True;
    } else {
      // numpy's boolean scalar: its truth slot decides.
      inquiry truth = type->tp_as_number ? type->tp_as_number->nb_bool : nullptr;
      if (truth == nullptr) {
        PyErr_SetString(PyExc_TypeError, "numpy boolean without a truth slot");
        type_checked_failure();
      }
      int r = truth(x);
      if (r < 0) type_checked_failure();
      b = r == 1;
    }
    v = PyValue::of_bool(b);
  } else if (std::optional<Moment> moment = moment_of(x, type)) {
    v = PyValue::of_moment(*moment);
  } else if (is_indexable_type(type)) {
    return PyValue::of_indexable(SharedPy::new_ref(x), state_of(x));
  } else {
    SharedPy handle = SharedPy::new_ref(x);
    Py_hash_t h = PyObject_Hash(x);
    if (h == -1 && PyErr_Occurred()) {
      // Anything that is not an Exception (KeyboardInterrupt, SystemExit)
      // was raised by the user's own __hash__ to stop: it stays itself.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
      type_checked_failure();
    }
    // hash() is asked for its verdict only: an unhashable value is refused.
    // The hash kept is that of the object's identity, as for Ind (of_unknown),
    // because identity is what equality compares: equal but distinct objects
    // (dates parsed from text, Decimals) share Python's hash, and as keys of
    // one exact map they made a single probe chain, so loading n of them cost
    // O(n^2) (80,000 dates: 87 s).
    return PyValue::of_unknown(std::move(handle));
  }
  v.obj = SharedPy::new_ref(x);
  return v;
}

bool is_container(PyTypeObject* t) {
  return t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type || t == &PySet_Type;
}

IterKind container_kind(PyTypeObject* t) {
  return t == &PyList_Type    ? IterKind::List
         : t == &PyTuple_Type ? IterKind::Tuple
         : t == &PyDict_Type  ? IterKind::Dict
                              : IterKind::Set;
}

// Distinct Iterable records never compare equal, so any constant serves.
const uint64_t kIterableHash = word_hash(0x17e7ab1e, 0, kIterable + 1);

// A list, tuple, dict or set and everything in it, depth first with an
// explicit stack of the containers being converted (the current path), so
// the C stack does not grow with the nesting.
PyValue convert_container(PyObject* top) {
  struct Frame {
    PyRef container;
    IterKind kind;
    Py_ssize_t next = 0;  // list and tuple: position of the next element
    PyRef iter;           // set: its iterator
    ElementSnapshot::Builder out;
  };
  // Most values nest a level or two: no allocation for the path then.
  absl::InlinedVector<Frame, 2> path;
  // Starts converting `c` (owned); a dict indexes nothing, so it has no frame.
  auto enter = [&](PyRef c) -> bool {
    PyTypeObject* type = Py_TYPE(c.get());
    IterKind kind = container_kind(type);
    if (kind == IterKind::Dict) return false;
    if (path.size() == kMaxContainerNesting) {
      PyErr_Format(PyExc_RecursionError, "value nests containers more than %zu deep",
                   kMaxContainerNesting);
      throw PythonError{};
    }
    PyRef iter;
    Py_ssize_t size;
    if (kind == IterKind::Set) {
      iter = PyRef::steal(PyObject_GetIter(c.get()));
      if (!iter) {
        PyErr_Clear();
        fail("type checked: cannot iterate a set value");
      }
      size = PySet_GET_SIZE(c.get());
    } else {
      size = Py_SIZE(c.get());
    }
    path.push_back(Frame{std::move(c), kind, 0, std::move(iter), ElementSnapshot::Builder(static_cast<size_t>(size))});
    return true;
  };
  // The next element of the innermost container, owned; null at its end.
  auto next_item = [](Frame& f) -> PyRef {
    PyObject* c = f.container.get();
    switch (f.kind) {
      case IterKind::List:
        // Read the length again each time: converting the previous element
        // may have run code that changed the list.
        if (f.next < PyList_GET_SIZE(c)) return PyRef::new_ref(PyList_GET_ITEM(c, f.next++));
        return {};
      case IterKind::Tuple:
        if (f.next < PyTuple_GET_SIZE(c)) return PyRef::new_ref(PyTuple_GET_ITEM(c, f.next++));
        return {};
      default: {
        PyRef item = PyRef::steal(PyIter_Next(f.iter.get()));
        if (!item && PyErr_Occurred()) {
          PyErr_Clear();
          fail("type checked: error while iterating a set value");
        }
        return item;
      }
    }
  };
  auto on_path = [&](PyObject* c) {
    for (const Frame& f : path)
      if (f.container.get() == c) return true;
    return false;
  };

  SharedPy top_ref = SharedPy::new_ref(top);
  if (!enter(PyRef::new_ref(top))) {
    PyValue v = PyValue::of_container({}, IterKind::Dict);
    v.obj = std::move(top_ref);
    return v;
  }
  for (;;) {
    Frame& f = path.back();
    if (PyRef item = next_item(f)) {
      PyTypeObject* type = Py_TYPE(item.get());
      if (!is_container(type)) {
        f.out.push_back(AttrValue::from_python(item.get()));
      } else if (on_path(item.get())) {
        // A container holding itself (directly or further down): indexing
        // it again would never end, and as an opaque value it could never
        // be matched (a container equals only its own record). Skipped.
      } else if (!enter(item)) {
        f.out.push_back(AttrValue::container(item.release(), {}));  // a dict: no elements
      }
      continue;
    }
    ElementSnapshot elements = std::move(f.out).finish();
    const IterKind kind = f.kind;
    PyRef container = std::move(f.container);
    path.pop_back();  // f is gone
    if (path.empty()) {
      PyValue done = PyValue::of_container(std::move(elements), kind);
      done.obj = std::move(top_ref);
      return done;
    }
    path.back().out.push_back(AttrValue::container(container.release(), std::move(elements)));
  }
}

}  // namespace

ElementSnapshot::Builder::Builder(size_t capacity_hint) {
  if (capacity_hint > 0) grow(capacity_hint);
}

ElementSnapshot::Builder::~Builder() {
  if (block_) destroy(block_);
}

void ElementSnapshot::Builder::grow(size_t capacity) {
  static_assert(sizeof(Block) % alignof(AttrValue) == 0);
  capacity = std::min<size_t>(capacity, UINT32_MAX);
  auto* b = new (::operator new(sizeof(Block) + capacity * sizeof(AttrValue))) Block{{1}, 0};
  if (block_) {
    AttrValue* from = items(block_);
    AttrValue* to = items(b);
    for (uint32_t i = 0; i < block_->count; ++i) new (to + i) AttrValue(std::move(from[i]));
    b->count = block_->count;
    destroy(block_);
  }
  block_ = b;
  capacity_ = capacity;
}

void ElementSnapshot::Builder::push_back(AttrValue&& v) {
  size_t count = block_ ? block_->count : 0;
  if (count == capacity_) {
    if (capacity_ == UINT32_MAX) fail("type checked: container too large");
    grow(std::max<size_t>(4, 2 * capacity_));
  }
  new (items(block_) + count) AttrValue(std::move(v));
  ++block_->count;
}

ElementSnapshot ElementSnapshot::Builder::finish() && {
  ElementSnapshot s;
  if (block_ && block_->count > 0) {
    s.block_ = std::exchange(block_, nullptr);  // spare capacity stays unused
  }
  return s;
}

void ElementSnapshot::destroy(Block* b) noexcept {
  AttrValue* first = items(b);
  for (uint32_t i = 0; i < b->count; ++i) first[i].~AttrValue();
  b->~Block();
  ::operator delete(b);
}

void ElementSnapshot::release(Block* b) noexcept {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Destroying a block releases its nested snapshots, which may reach zero
  // in turn: those are parked here and destroyed by the outermost release.
  // (A Python reference dropped on the way may run a __del__ that releases
  // other snapshots on this thread: they are parked as well.)
  thread_local std::vector<Block*>* parked = nullptr;
  if (parked != nullptr) {
    parked->push_back(b);
    return;
  }
  std::vector<Block*> pending;
  parked = &pending;
  destroy(b);
  while (!pending.empty()) {
    Block* next = pending.back();
    pending.pop_back();
    destroy(next);
  }
  parked = nullptr;
}

PyValue PyValue::of_int(int64_t i) {
  PyValue v;
  v.primitave = i;
  v.hash = halves_hash(static_cast<uint64_t>(i), kInt + 1);
  return v;
}

PyValue PyValue::of_float(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  PyValue v;
  v.primitave = d;
  v.hash = halves_hash(bits, kFloat + 1);
  return v;
}

PyValue PyValue::of_str(std::string_view utf8) {
  PyValue v;
  v.primitave = ShortString(utf8);
  v.hash = str_hash(utf8);
  return v;
}

PyValue PyValue::of_bool(bool b) {
  PyValue v;
  v.primitave = b;
  v.hash = word_hash(b ? 1 : 0, 0, kBool + 1);
  return v;
}

PyValue PyValue::of_moment(Moment m) {
  PyValue v;
  v.primitave = m;
  v.hash = word_hash(static_cast<uint64_t>(m.key), static_cast<uint64_t>(m.clock), kMoment + 1);
  return v;
}

PyValue PyValue::of_container(ElementSnapshot elements, IterKind kind) {
  PyValue v;
  v.primitave = PyIterable{std::move(elements), kind};
  v.hash = kIterableHash;
  return v;
}

PyValue PyValue::of_indexable(SharedPy handle, IndexableState* state) {
  PyValue v;
  v.hash = word_hash(reinterpret_cast<uintptr_t>(handle.get()), 0, kInd + 1);
  v.obj = handle;
  v.primitave = StoredIndexable{std::move(handle), state};  // one reference, shared by both handles
  return v;
}

PyValue PyValue::of_unknown(SharedPy handle) {
  PyValue v;
  v.hash = word_hash(reinterpret_cast<uintptr_t>(handle.get()), 0, kUnknown + 1);
  v.obj = std::move(handle);
  v.primitave = Unknown{};
  return v;
}

PyValue PyValue::from_python(PyObject* x) {
  if (is_container(Py_TYPE(x))) return convert_container(x);
  return convert_scalar(x);
}

int PyValue::traverse(visitproc visit, void* arg) const {
  // One visit per reference held: an Ind shares its object's reference
  // between obj and python_handle.
  if (PyObject* o = obj.get()) {
    if (int r = visit(o, arg)) return r;
  }
  const auto* top = std::get_if<PyIterable>(&primitave);
  if (top == nullptr || top->elements.empty()) return 0;
  // Snapshots held alive by their containers' elements while walked.
  std::vector<ElementSnapshot> pending{top->elements};
  while (!pending.empty()) {
    ElementSnapshot elements = std::move(pending.back());
    pending.pop_back();
    for (const AttrValue& e : elements.elements()) {
      if (int r = visit(e.object(), arg)) return r;
      if (e.kind() == kIterable) {
        ElementSnapshot inner = e.snapshot();
        if (!inner.empty()) pending.push_back(std::move(inner));
      }
    }
  }
  return 0;
}

PyObject* PyValue::to_python() const {
  switch (kind()) {
    case kInt:
      return PyLong_FromLongLong(std::get<int64_t>(primitave));
    case kFloat:
      return PyFloat_FromDouble(std::get<double>(primitave));
    case kStr: {
      std::string_view s = std::get<ShortString>(primitave).view();
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    }
    case kBool:
      return PyBool_FromLong(std::get<bool>(primitave));
    default:
      return obj.new_reference();
  }
}

bool operator==(const PyValue& a, const PyValue& b) {
  if (a.hash != b.hash) return false;
  const CastValue& x = a.primitave;
  const CastValue& y = b.primitave;
  if (auto* i = std::get_if<int64_t>(&x)) {
    if (auto* j = std::get_if<int64_t>(&y)) return *i == *j;
    if (auto* d = std::get_if<double>(&y)) return static_cast<double>(*i) == *d;
    if (auto* p = std::get_if<bool>(&y)) return *i == (*p ? 1 : 0);
    return false;
  }
  if (auto* d = std::get_if<double>(&x)) {
    if (auto* j = std::get_if<int64_t>(&y)) return *d == static_cast<double>(*j);
    if (auto* e = std::get_if<double>(&y)) return *d == *e;
    return false;
  }
  if (auto* p = std::get_if<bool>(&x)) {
    if (auto* j = std::get_if<int64_t>(&y)) return *j == (*p ? 1 : 0);
    if (auto* q = std::get_if<bool>(&y)) return *p == *q;
    return false;
  }
  if (auto* s = std::get_if<ShortString>(&x)) {
    auto* t = std::get_if<ShortString>(&y);
    return t && *s == *t;
  }
  if (auto* s = std::get_if<StoredIndexable>(&x)) {
    auto* t = std::get_if<StoredIndexable>(&y);
    return t && s->python_handle.get() == t->python_handle.get();
  }
  if (auto* m = std::get_if<Moment>(&x)) {
    auto* n = std::get_if<Moment>(&y);
    return n && m->clock == n->clock && m->key == n->key;
  }
  if (std::holds_alternative<Unknown>(x)) {
    return std::holds_alternative<Unknown>(y) && a.obj.get() == b.obj.get();
  }
  return &a == &b;  // Iterable: only the very same record
}

std::string debug_py_address(PyObject* p) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "Py(%#lx)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

std::string debug_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out as
  // plain decimal for 1e-4 <= |x| < 1e16 and as d.ddde±x otherwise.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  double mag = std::fabs(x);
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
    return out;
  }
  if (exp >= 0) {
    if (digits.size() <= static_cast<size_t>(exp) + 1) {
      out += digits + std::string(exp + 1 - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    out += "0." + std::string(-exp - 1, '0') + digits;
  }
  return out;
}

std::string debug_str(std::string_view utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    // Decode one UTF-8 sequence (input is valid UTF-8: it came from Python).
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c < 0xe0) {
      cp = c & 0x1f, len = 2;
    } else if (c < 0xf0) {
      cp = c & 0x0f, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3f);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default: {
        // Non-printable: C0/C1 controls, DEL, line/paragraph separators,
        // format characters commonly invisible (soft hyphen, zero-width, BOM).
        bool unprintable = cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad ||
                           (cp >= 0x200b && cp <= 0x200f) || cp == 0x2028 || cp == 0x2029 ||
                           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
                           cp == 0xfeff;
        if (unprintable) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(utf8.substr(i, len));
        }
      }
    }
    i += len;
  }
  out += "\"";
  return out;
}

namespace {

std::string debug_cast(const PyValue& value);

std::string debug_owned(IndexableState* s) {
  if (s == nullptr) return "None";
  std::string out = "Indexable { id: " + std::to_string(s->id) + ", attributes: ";
  // Diagnostic only: never wait for the map (the caller may hold the GIL).
  if (auto attrs = s->attributes.try_lock()) {
    out += "{";
    bool first = true;
    (*attrs)->for_each([&](uint32_t k, const AttrValue& v) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(k) + ": " + debug_cast(v.engine_value());
    });
    out += "}";
  } else {
    out += "<locked>";
  }
  return out + " }";
}

std::string debug_cast(const PyValue& value) {
  const CastValue& v = value.primitave;
  switch (v.index()) {
    case kInt: return "Int(" + std::to_string(std::get<int64_t>(v)) + ")";
    case kFloat: return "Float(" + debug_float(std::get<double>(v)) + ")";
    case kStr: return "Str(" + debug_str(std::get<ShortString>(v).view()) + ")";
    case kBool: return std::get<bool>(v) ? "Bool(true)" : "Bool(false)";
    case kIterable: {
      const auto& it = std::get<PyIterable>(v);
      static const char* names[] = {"List", "Dict", "Tuple", "Set"};
      return std::string("Iterable(") + names[static_cast<int>(it.kind)] + "(" +
             debug_py_address(value.obj.get()) + "))";
    }
    case kInd: {
      const auto& ind = std::get<StoredIndexable>(v);
      return "Ind(StoredIndexable { python_handle: " + debug_py_address(ind.python_handle.get()) +
             ", owned_handle: " + debug_owned(ind.owned_handle) + " })";
    }
    case kMoment: {
      static const char* names[] = {"Date", "NaiveDateTime", "AwareDateTime"};
      const Moment& m = std::get<Moment>(v);
      std::string out = names[static_cast<int>(m.clock)];
      out += '(';
      out += std::to_string(m.key);
      out += ')';
      return out;
    }
    default: return "Unknown";
  }
}

}  // namespace

std::string PyValue::debug() const {
  std::string o = obj ? "Some(" + debug_py_address(obj.get()) + ")" : "None";
  return "PyValue { obj: " + o + ", primitave: " + debug_cast(*this) + ", hash: " + std::to_string(hash) + " }";
}

// --- AttrValue -------------------------------------------------------------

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
    if (i == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return from_value(x, PyValue::from_python(x));  // fails as the classification does
    }
    return owning(kInt, Py_NewRef(x), static_cast<uint64_t>(i));
  }
  if (type == &PyFloat_Type) return owning(kFloat, Py_NewRef(x), bits_of(PyFloat_AS_DOUBLE(x)));
  if (type == &PyUnicode_Type) {
    Py_ssize_t n;
    const char* data = PyUnicode_AsUTF8AndSize(x, &n);
    if (data == nullptr) {
      PyErr_Clear();
      return from_value(x, PyValue::from_python(x));  // fails as the classification does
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
  // The snapshot's elements hold references of their own.
  return PyValue::of_container(snapshot(), IterKind::List).traverse(visit, arg);
}

ElementSnapshot AttrValue::snapshot() const { return ElementSnapshot::share_raw(payload_); }

AttrValue AttrValue::container(PyObject* owned, ElementSnapshot elements) {
  return owning(kIterable, owned, std::move(elements).into_raw());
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

}  // namespace quillon
