// QueryExpr: the immutable query tree built by the PyQueryExpr builders and
// consumed by query evaluation; plus the two small conversions between the
// Python surface and evaluation (keyword filters, dotted attribute paths).
//
// Nodes are immutable once built and children are shared, never copied:
// and_(q, x) points at q's tree (one atomic increment) instead of copying it,
// so folding and_ over n conditions costs O(n), not O(n^2), and a Python
// PyQueryExpr hands its tree to evaluation by sharing it. Copying a node copies
// that node only (attr text shared, each PyValue a shared-handle copy, each
// child one shared_ptr). Copying and destroying need no GIL; building from
// Python objects does.
//
// Depth is bounded: no tree deeper than kMaxQueryDepth levels is ever built
// (the builders refuse, the Python ones with RecursionError). Evaluation,
// rendering and destruction recurse once or twice per level, so the bound is
// what keeps their C stack use bounded (see kMaxQueryDepth).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/short_string.h"
#include "engine/value.h"

namespace quillon {

struct QueryExpr;
using QueryPtr = std::shared_ptr<const QueryExpr>;

// The deepest tree that may exist, in levels (a leaf or an empty And/Or is one
// level). Evaluation is the deepest recursion: two frames per And level
// (evaluate_query, evaluate_and_queries_vec), one per Or or Not. At 1,000
// levels of and_ it needs 0.27 MiB of C stack in a release build and 1.8 MiB
// under ASan (measured as the smallest thread stack that runs it): inside
// 1 MiB in a release build, and well inside the 8 MiB of a main thread or a
// default glibc thread under the sanitizers. It is also Python's own default
// recursion limit. Code that folds conditions (functools.reduce(and_, conds))
// can pass them to one and_(*conds) instead: one level however many they are.
inline constexpr uint32_t kMaxQueryDepth = 1000;

struct QueryExpr {
  // Declared order is the variant order (Eq = 0 ... Contains = 13).
  enum class Op : uint8_t { Eq, Ne, Not, In, And, Or, Gt, Ge, Lt, Le, Bt, StartsWi, EndsWi, Contains };

  Op op = Op::And;                 // a default-built tree is the empty conjunction
  uint32_t depth = 1;              // levels from here down: 1 for a leaf, else 1 + the deepest child's
  ShortString attr;                // leaves: the attribute path, used unchanged (may be empty)
  std::vector<PyValue> values;     // 1 operand; Bt: 2 (lower, upper); In: n (maybe 0); inner nodes: none
  std::vector<QueryPtr> children;  // And, Or: n (maybe 0); Not: exactly 1; leaves: none; never null

  // Builders. Throw InternalFailure when the operand count does not fit the
  // variant (a caller bug, never a user error): leaf() refuses Not/And/Or, a
  // Bt without exactly two operands and a one-operand leaf without exactly one;
  // the inner builders refuse a null child and a tree deeper than
  // kMaxQueryDepth (callers check depth_above first and report it).
  static QueryExpr leaf(Op op, ShortString attr, std::vector<PyValue> values);
  static QueryExpr not_(QueryPtr child);
  static QueryExpr and_(std::vector<QueryPtr> children);
  static QueryExpr or_(std::vector<QueryPtr> children);

  // The depth of an inner node over these children.
  static uint32_t depth_above(const std::vector<QueryPtr>& children);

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
