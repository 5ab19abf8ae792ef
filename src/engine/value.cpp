#include "engine/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base/failure.h"
#include "core/base/hash.h"
#include "engine/indexable_state.h"
#include "engine/types.h"

namespace quillon {

namespace {

// Renders the pending Python error as "TypeName: message" and clears it.
std::string take_python_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Error";
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n;
      if (const char* text = PyUnicode_AsUTF8AndSize(s, &n); text && n > 0) {
        out += ": ";
        out.append(text, n);
      }
      Py_DECREF(s);
    }
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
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

}  // namespace

PyValue PyValue::from_python(PyObject* x) {
  const TypeTables& t = type_tables();
  PyTypeObject* type = Py_TYPE(x);
  PyValue v;
  if (in(type, t.int_types)) {
    long long i = PyLong_AsLongLong(x);
    if (i == -1 && PyErr_Occurred()) type_checked_failure();
    v.primitave = static_cast<int64_t>(i);
    v.hash = halves_hash(static_cast<uint64_t>(i), kInt + 1);
  } else if (in(type, t.float_types)) {
    double d = type == &PyFloat_Type ? PyFloat_AS_DOUBLE(x) : PyFloat_AsDouble(x);
    if (d == -1.0 && PyErr_Occurred()) type_checked_failure();
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    v.primitave = d;
    v.hash = halves_hash(bits, kFloat + 1);
  } else if (in(type, t.str_types)) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(x, &n);
    if (s == nullptr) type_checked_failure();
    std::string_view text(s, static_cast<size_t>(n));
    v.primitave = ShortString(text);
    v.hash = str_hash(text);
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
    v.primitave = b;
    v.hash = word_hash(b ? 1 : 0, 0, kBool + 1);
  } else if (is_indexable_type(type)) {
    auto* self = reinterpret_cast<PyIndexable*>(x);
    v.primitave = StoredIndexable{SharedPy::new_ref(x), self->state};
    v.hash = word_hash(reinterpret_cast<uintptr_t>(x), 0, kInd + 1);
  } else {
    if (type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type || type == &PySet_Type) {
      IterKind k = type == &PyList_Type    ? IterKind::List
                   : type == &PyTuple_Type ? IterKind::Tuple
                   : type == &PyDict_Type  ? IterKind::Dict
                                           : IterKind::Set;
      v.primitave = PyIterable{k, SharedPy::new_ref(x)};
      // Distinct Iterable records never compare equal, so any constant serves.
      v.hash = word_hash(0x17e7ab1e, 0, kIterable + 1);
    } else {
      Py_hash_t h = PyObject_Hash(x);
      if (h == -1 && PyErr_Occurred()) type_checked_failure();
      v.primitave = Unknown{};
      v.hash = static_cast<uint64_t>(static_cast<int64_t>(h));
    }
  }
  v.obj = SharedPy::new_ref(x);
  return v;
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

int PyValue::visit(visitproc visit, void* arg) const {
  // Int, Float, Str and Bool hold exact int, float, str, bool or numpy
  // scalars, none of which the collector handles (it would ignore them):
  // skipping them saves a box and an object read per value.
  if (kind() <= kBool) return 0;
  Py_VISIT(obj.get());
  if (const auto* it = std::get_if<PyIterable>(&primitave)) Py_VISIT(it->container.get());
  if (const auto* ind = std::get_if<StoredIndexable>(&primitave)) Py_VISIT(ind->python_handle.get());
  return 0;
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

std::string debug_cast(const CastValue& v);

std::string debug_owned(IndexableState* s) {
  if (s == nullptr) return "None";
  std::string out = "Indexable { id: " + std::to_string(s->id) + ", attributes: ";
  // Diagnostic only: never wait for the map (the caller may hold the GIL).
  if (auto attrs = s->attributes.try_lock()) {
    out += "{";
    bool first = true;
    (*attrs)->for_each([&](uint32_t k, const PyValue& v) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(k) + ": " + debug_cast(v.primitave);
    });
    out += "}";
  } else {
    out += "<locked>";
  }
  return out + " }";
}

std::string debug_cast(const CastValue& v) {
  switch (v.index()) {
    case kInt: return "Int(" + std::to_string(std::get<int64_t>(v)) + ")";
    case kFloat: return "Float(" + debug_float(std::get<double>(v)) + ")";
    case kStr: return "Str(" + debug_str(std::get<ShortString>(v).view()) + ")";
    case kBool: return std::get<bool>(v) ? "Bool(true)" : "Bool(false)";
    case kIterable: {
      const auto& it = std::get<PyIterable>(v);
      static const char* names[] = {"List", "Dict", "Tuple", "Set"};
      return std::string("Iterable(") + names[static_cast<int>(it.kind)] + "(" +
             debug_py_address(it.container.get()) + "))";
    }
    case kInd: {
      const auto& ind = std::get<StoredIndexable>(v);
      return "Ind(StoredIndexable { python_handle: " + debug_py_address(ind.python_handle.get()) +
             ", owned_handle: " + debug_owned(ind.owned_handle.get()) + " })";
    }
    default: return "Unknown";
  }
}

}  // namespace

std::string PyValue::debug() const {
  std::string o = obj ? "Some(" + debug_py_address(obj.get()) + ")" : "None";
  return "PyValue { obj: " + o + ", primitave: " + debug_cast(primitave) + ", hash: " + std::to_string(hash) + " }";
}

}  // namespace quillon
