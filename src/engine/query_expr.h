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
// rendering and destruction are iterative, so a tree of any accepted depth
// runs on a small thread stack; the bound keeps Python's own limit.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
// level): Python's own default recursion limit. Code that folds conditions
// can pass them to one and_(*conds), or fold them with `&`: one level however
// many they are.
inline constexpr uint32_t kMaxQueryDepth = 1000;

// The members of an inner node: the first size() entries of a shared,
// append-only buffer. `a & b` on a conjunction `a` whose members end where its
// buffer's filled part ends writes b's members after them in place and views
// that many more; `a` keeps its own view, which never changes. So folding n
// conditions with `&` (functools.reduce) costs O(n), not O(n^2). A full
// buffer, or one whose end another node already took, is copied into one
// twice the size. Buffers are written only with the GIL held (the builders);
// a node reads only entries below its size, which are never written again,
// so evaluation reads them on any thread without a lock.
class MemberList {
 public:
  MemberList() = default;
  explicit MemberList(std::span<const QueryPtr> members) {
    if (!members.empty()) append_copy(members, members.size());
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const QueryPtr& operator[](size_t i) const { return buffer_->items[i]; }
  const QueryPtr& front() const { return (*this)[0]; }
  const QueryPtr* begin() const { return size_ ? buffer_->items.get() : nullptr; }
  const QueryPtr* end() const { return begin() + size_; }
  // Whether no other node's members share this buffer (collector traversal).
  bool sole_owner() const { return buffer_.use_count() == 1; }

  // These members followed by `more`, in this buffer when its end is free.
  MemberList extended(std::span<const QueryPtr> more) const;

 private:
  struct Buffer {
    std::unique_ptr<QueryPtr[]> items;
    size_t capacity = 0;
    size_t filled = 0;  // entries written; a node may view fewer
  };
  MemberList(std::shared_ptr<Buffer> buffer, size_t size) : buffer_(std::move(buffer)), size_(size) {}
  void append_copy(std::span<const QueryPtr> more, size_t capacity);

  std::shared_ptr<Buffer> buffer_;
  size_t size_ = 0;
};

struct QueryExpr {
  // Declared order is the variant order (Eq = 0 ... Contains = 13).
  enum class Op : uint8_t { Eq, Ne, Not, In, And, Or, Gt, Ge, Lt, Le, Bt, StartsWi, EndsWi, Contains };

  Op op = Op::And;                 // a default-built tree is the empty conjunction
  uint32_t depth = 1;              // levels from here down: 1 for a leaf, else 1 + the deepest child's
  ShortString attr;                // leaves: the attribute path, used unchanged (may be empty)
  std::vector<PyValue> values;     // 1 operand; Bt: 2 (lower, upper); In: n (maybe 0); inner nodes: none
  MemberList children;             // And, Or: n (maybe 0); Not: exactly 1; leaves: none; never null

  QueryExpr() = default;
  QueryExpr(const QueryExpr&) = default;
  QueryExpr(QueryExpr&&) noexcept = default;
  QueryExpr& operator=(const QueryExpr&) = default;
  QueryExpr& operator=(QueryExpr&&) noexcept = default;
  // Iterative: the members of a node dropped while another is being dropped
  // on this thread are released by the outermost drop, one at a time.
  ~QueryExpr();

  // Builders. Throw InternalFailure when the operand count does not fit the
  // variant (a caller bug, never a user error): leaf() refuses Not/And/Or, a
  // Bt without exactly two operands and a one-operand leaf without exactly one;
  // the inner builders refuse a null child and a tree deeper than
  // kMaxQueryDepth (callers check depth_above first and report it).
  static QueryExpr leaf(Op op, ShortString attr, std::vector<PyValue> values);
  static QueryExpr not_(QueryPtr child);
  static QueryExpr and_(std::vector<QueryPtr> children);
  static QueryExpr or_(std::vector<QueryPtr> children);
  // a & b (op And) or a | b (op Or): an operand that is itself of kind `op`
  // contributes its members, so a chain is one flat node however it is
  // grouped; `a`'s members are shared, not copied (MemberList::extended).
  static QueryExpr joined(Op op, const QueryPtr& a, const QueryPtr& b);

  // The depth of an inner node over these children.
  static uint32_t depth_above(const std::vector<QueryPtr>& children);
  // The depth of joined(op, a, b), in constant time.
  static uint32_t joined_depth(Op op, const QueryExpr& a, const QueryExpr& b);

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
