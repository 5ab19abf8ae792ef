// QueryExpr: the immutable query tree built by the PyQueryExpr builders and
// consumed by query evaluation; plus the two small conversions between the
// Python surface and evaluation (keyword filters, dotted attribute paths).
//
// A tree exclusively owns its children; trees never share nodes. Copying a
// tree is the deep copy every consumer takes (evaluation runs on its own copy
// with the GIL released): attr text is shared (one atomic increment for paths
// over 23 bytes), each PyValue is copied as a PyValue copy (shared Python
// handle, no GIL needed), children are copied recursively. Copying and
// destroying need no GIL; building from Python objects does.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/short_string.h"
#include "engine/value.h"

namespace quillon {

struct QueryExpr {
  // Declared order is the variant order (Eq = 0 ... Contains = 13).
  enum class Op : uint8_t { Eq, Ne, Not, In, And, Or, Gt, Ge, Lt, Le, Bt, StartsWi, EndsWi, Contains };

  Op op = Op::And;                  // a default-built tree is the empty conjunction
  ShortString attr;                 // leaves: the attribute path, used unchanged (may be empty)
  std::vector<PyValue> values;      // 1 operand; Bt: 2 (lower, upper); In: n (maybe 0); inner nodes: none
  std::vector<QueryExpr> children;  // And, Or: n (maybe 0); Not: exactly 1; leaves: none

  // Builders. Throw InternalFailure when the operand count does not fit the
  // variant (a caller bug, never a user error): leaf() refuses Not/And/Or, a
  // Bt without exactly two operands and a one-operand leaf without exactly one.
  static QueryExpr leaf(Op op, ShortString attr, std::vector<PyValue> values);
  static QueryExpr not_(QueryExpr child);
  static QueryExpr and_(std::vector<QueryExpr> children);
  static QueryExpr or_(std::vector<QueryExpr> children);

  bool is_leaf() const { return op != Op::Not && op != Op::And && op != Op::Or; }

  // The text form used by repr, e.g.
  //   Eq("age", PyValue { obj: Some(Py(0x..)), primitave: Int(5), hash: .. })
  //   And([Not(Gt("a", ..)), In("b", [..])])
  // Never calls into the Python objects it shows, so no GIL is needed.
  std::string render() const;
};

// The variant name as rendered: "Eq", ..., "StartsWi", "EndsWi", "Contains".
const char* op_name(QueryExpr::Op op);

// Keyword filters: one (path, value) per keyword argument, in keyword order.
// Callers evaluate one Eq per entry as a conjunction.
using FilterMap = std::vector<std::pair<ShortString, PyValue>>;

// GIL held. kwargs may be null (no keywords: empty map). Values go through
// PyValue::from_python, so a refused value throws InternalFailure
// "type checked: ..."; a keyword name that cannot be encoded as UTF-8 throws
// PythonError with the interpreter's UnicodeEncodeError set. Values converted
// before a failure are released.
FilterMap kwargs_to_query(PyObject* kwargs);

// A path split at its first '.': "a.b.c" -> {"a", "b.c"}, "a." -> {"a", ""},
// ".a" -> {"", "a"}, "a" -> {"a", nullopt}. Pure: no GIL, no locks, and no
// heap allocation for paths of up to 23 bytes (both pieces stay inline).
struct AttrParts {
  ShortString head;
  std::optional<ShortString> rest;
};
AttrParts attr_parts(const ShortString& path);

}  // namespace quillon
