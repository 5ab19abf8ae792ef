#include "engine/query_expr.h"

#include <algorithm>
#include <cstring>

#include "core/base/failure.h"

namespace quillon {

namespace {

using Op = QueryExpr::Op;

// Operands a leaf must carry; -1: any number (In).
int leaf_arity(Op op) {
  switch (op) {
    case Op::In: return -1;
    case Op::Bt: return 2;
    case Op::Not:
    case Op::And:
    case Op::Or: return 0;  // not a leaf
    default: return 1;
  }
}

// Refuses an inner node deeper than any tree may be.
void check_depth(Op op, uint32_t depth) {
  if (depth > kMaxQueryDepth)
    fail(std::string("QueryExpr::") + op_name(op) + ": tree deeper than " + std::to_string(kMaxQueryDepth) +
         " levels");
}

// An inner node over `members`, `depth` levels deep (checked by the caller).
QueryExpr inner_node(Op op, MemberList members, uint32_t depth) {
  QueryExpr e;
  e.op = op;
  e.depth = depth;
  e.children = std::move(members);
  return e;
}

QueryExpr inner(Op op, std::vector<QueryPtr> children) {
  for (const QueryPtr& c : children)
    if (!c) fail(std::string("QueryExpr::") + op_name(op) + " given a null child");
  const uint32_t depth = QueryExpr::depth_above(children);
  check_depth(op, depth);
  return inner_node(op, MemberList(children), depth);
}

// The members `tree` contributes to a node of kind `op`: its own if it is of
// that kind, else itself.
std::span<const QueryPtr> contributed(Op op, const QueryPtr& tree) {
  if (tree->op == op) return {tree->children.begin(), tree->children.size()};
  return {&tree, 1};
}
// The depth those members reach.
uint32_t contributed_depth(Op op, const QueryExpr& tree) { return tree.op == op ? tree.depth - 1 : tree.depth; }

// Rendering walks the tree with an explicit stack: an open node writes its
// head, then its members one by one, then its tail.
void render_leaf(const QueryExpr& e, std::string& out) {
  out += debug_str(e.attr.view());
  if (e.op == Op::In) {
    out += ", [";
    for (size_t i = 0; i < e.values.size(); ++i) {
      if (i) out += ", ";
      out += e.values[i].debug();
    }
    out += ']';
    return;
  }
  for (const PyValue& v : e.values) {  // Eq .. Contains, Bt: each operand
    out += ", ";
    out += v.debug();
  }
}

void render_into(const QueryExpr& root, std::string& out) {
  struct Open {
    const QueryExpr* node;
    size_t next;
  };
  std::vector<Open> stack;
  auto open = [&](const QueryExpr& e) {
    out += op_name(e.op);
    out += '(';
    if (e.is_leaf()) {
      render_leaf(e, out);
      out += ')';
      return;
    }
    if (e.op != Op::Not) out += '[';
    stack.push_back({&e, 0});
  };
  open(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    const QueryExpr& e = *top.node;
    if (top.next < e.children.size()) {
      if (top.next > 0) out += ", ";
      open(*e.children[top.next++]);  // may move `top`: not used again
      continue;
    }
    if (e.op != Op::Not) out += ']';
    out += ')';
    stack.pop_back();
  }
}

// Member lists whose last node is being dropped on this thread: released by
// the outermost ~QueryExpr, one at a time, so dropping a tree of any depth
// uses constant C stack.
thread_local std::vector<MemberList>* DROPPED_MEMBERS = nullptr;

}  // namespace

const char* op_name(Op op) {
  static constexpr const char* kNames[] = {"Eq", "Ne", "Not", "In",  "And",      "Or",     "Gt",
                                           "Ge", "Lt", "Le",  "Bt",  "StartsWi", "EndsWi", "Contains"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Op::Contains) + 1);
  return kNames[static_cast<size_t>(op)];
}

QueryExpr QueryExpr::leaf(Op op, ShortString attr, std::vector<PyValue> values) {
  int arity = leaf_arity(op);
  if (arity == 0) fail(std::string("QueryExpr::leaf called with inner variant ") + op_name(op));
  if (arity > 0 && values.size() != static_cast<size_t>(arity))
    fail(std::string("QueryExpr::leaf: ") + op_name(op) + " takes " + std::to_string(arity) + " operand(s), got " +
         std::to_string(values.size()));
  QueryExpr e;
  e.op = op;
  e.attr = std::move(attr);
  e.values = std::move(values);
  return e;
}

QueryExpr QueryExpr::not_(QueryPtr child) {
  std::vector<QueryPtr> one;
  one.push_back(std::move(child));
  return inner(Op::Not, std::move(one));
}

QueryExpr QueryExpr::and_(std::vector<QueryPtr> children) { return inner(Op::And, std::move(children)); }

QueryExpr QueryExpr::or_(std::vector<QueryPtr> children) { return inner(Op::Or, std::move(children)); }

uint32_t QueryExpr::joined_depth(Op op, const QueryExpr& a, const QueryExpr& b) {
  return 1 + std::max(contributed_depth(op, a), contributed_depth(op, b));
}

QueryExpr QueryExpr::joined(Op op, const QueryPtr& a, const QueryPtr& b) {
  if (op != Op::And && op != Op::Or) fail(std::string("QueryExpr::joined called with ") + op_name(op));
  if (!a || !b) fail(std::string("QueryExpr::") + op_name(op) + " given a null child");
  const uint32_t depth = joined_depth(op, *a, *b);
  check_depth(op, depth);  // before a's buffer is written
  const MemberList first = a->op == op ? a->children : MemberList(std::span<const QueryPtr>(&a, 1));
  return inner_node(op, first.extended(contributed(op, b)), depth);
}

QueryExpr::~QueryExpr() {
  if (children.empty()) return;
  if (DROPPED_MEMBERS != nullptr) {
    DROPPED_MEMBERS->push_back(std::move(children));
    return;
  }
  std::vector<MemberList> pending;
  pending.push_back(std::move(children));
  DROPPED_MEMBERS = &pending;
  while (!pending.empty()) {
    // Dropping the list may drop nodes, whose members join `pending`.
    MemberList last = std::move(pending.back());
    pending.pop_back();
  }
  DROPPED_MEMBERS = nullptr;
}

void MemberList::append_copy(std::span<const QueryPtr> more, size_t capacity) {
  auto buffer = std::make_shared<Buffer>();
  buffer->capacity = std::max<size_t>(capacity, size_ + more.size());
  buffer->items.reset(new QueryPtr[buffer->capacity]);
  for (size_t i = 0; i < size_; ++i) buffer->items[i] = buffer_->items[i];
  for (size_t i = 0; i < more.size(); ++i) buffer->items[size_ + i] = more[i];
  buffer->filled = size_ + more.size();
  buffer_ = std::move(buffer);
  size_ = buffer_->filled;
}

MemberList MemberList::extended(std::span<const QueryPtr> more) const {
  if (buffer_ && buffer_->filled == size_ && buffer_->capacity - size_ >= more.size()) {
    for (size_t i = 0; i < more.size(); ++i) buffer_->items[size_ + i] = more[i];
    buffer_->filled = size_ + more.size();
    return MemberList(buffer_, buffer_->filled);
  }
  MemberList out = *this;
  out.append_copy(more, 2 * (size_ + more.size()));
  return out;
}

uint32_t QueryExpr::depth_above(const std::vector<QueryPtr>& children) {
  uint32_t deepest = 0;
  for (const QueryPtr& c : children)
    if (c && c->depth > deepest) deepest = c->depth;
  return deepest + 1;
}

std::string QueryExpr::render() const {
  std::string out;
  render_into(*this, out);
  return out;
}

FilterMap kwargs_to_query(PyObject* kwargs) {
  FilterMap out;
  if (kwargs == nullptr) return out;
  if (!PyDict_Check(kwargs)) fail("keyword arguments are not a dict");
  out.reserve(static_cast<size_t>(PyDict_GET_SIZE(kwargs)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // Own both while converting: a value's __hash__ is Python code and may
    // drop the dict's last reference to either.
    PyRef k = PyRef::new_ref(key);
    PyRef v = PyRef::new_ref(value);
    PyValue converted = PyValue::from_python(v.get());
    Py_ssize_t n;
    const char* name = PyUnicode_AsUTF8AndSize(k.get(), &n);
    if (name == nullptr) throw PythonError{};
    // Keyword names are unique, so every entry is new.
    out.emplace_back(ShortString(std::string_view(name, static_cast<size_t>(n))), std::move(converted));
  }
  return out;
}

AttrParts attr_parts(const ShortString& path) {
  std::string_view s = path.view();
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return {path, std::nullopt};
  return {ShortString(s.substr(0, dot)), ShortString(s.substr(dot + 1))};
}

}  // namespace quillon
