// PyValue: every attribute value the engine stores, indexes or compares — the
// Python object, a primitive cast from it (CastValue, which decides where the
// value is indexed) and a hash computed once. Built with the GIL held; copied
// and destroyed on any thread (Python references go through SharedPy).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/base/short_string.h"
#include "py/py_ref.h"

namespace quillon {

struct IndexableState;  // engine/indexable_state.h

enum class IterKind : uint8_t { List, Dict, Tuple, Set };

struct PyIterable {
  IterKind kind;
  SharedPy container;
};

// An Indexable found as a value: the Python object and its shared state
// (attribute map and index list). Holding it never frees the object's id.
struct StoredIndexable {
  SharedPy python_handle;
  std::shared_ptr<IndexableState> owned_handle;
};

struct Unknown {};

// Variant order is the kind number: Int, Float, Str, Bool, Iterable, Ind, Unknown.
using CastValue = std::variant<int64_t, double, ShortString, bool, PyIterable, StoredIndexable, Unknown>;

enum Kind : size_t { kInt = 0, kFloat, kStr, kBool, kIterable, kInd, kUnknown };

class PyValue {
 public:
  // Classifies x (GIL held). Throws InternalFailure "type checked: <error>"
  // for an int outside int64, text that is not valid UTF-8, a failing numpy
  // truth slot, or an Unknown whose hash() raises; the Python error is cleared.
  static PyValue from_python(PyObject* x);

  Kind kind() const { return static_cast<Kind>(primitave.index()); }
  bool is_number() const { return kind() == kInt || kind() == kFloat; }

  // A new reference to what an attribute read hands back (GIL held): a fresh
  // int/float/str, the bool singletons, or the original object otherwise.
  PyObject* to_python() const;

  // Reports every Python reference this value holds that the cyclic garbage
  // collector handles (tp_traverse of the object whose attribute it is): the
  // object itself and what the cast holds (the container, the Indexable's
  // handle), once per reference held. Each handle box holds one strong reference
  // shared by the value's copies; the value in an attribute map reports it
  // on their behalf. GIL held. Returns the first non-zero result of `visit`.
  int visit(visitproc visit, void* arg) const;

  // Debug rendering used in query reprs: "PyValue { obj: Some(Py(0x..)), primitave: Int(5), hash: .. }".
  std::string debug() const;

  // Key equality of exact-value maps: rejects on hash first; Int/Float/Bool by
  // number, Str by bytes, Ind and Unknown by object identity, an Iterable only
  // equals the very same record.
  friend bool operator==(const PyValue& a, const PyValue& b);

  SharedPy obj;
  CastValue primitave;
  uint64_t hash = 0;
};

// Maps keyed by PyValue hash the cached hash and nothing else.
struct PyValueHash {
  size_t operator()(const PyValue& v) const { return v.hash; }
};

// Rendering helpers shared with query reprs.
std::string debug_str(std::string_view utf8);   // "..." with escapes
std::string debug_float(double x);              // 1.0, 0.1, 1e16, 1.5e-7, NaN, inf, -0.0
std::string debug_py_address(PyObject* p);      // Py(0x7f..)

}  // namespace quillon
