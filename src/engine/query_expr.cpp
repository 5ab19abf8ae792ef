#include "engine/query_expr.h"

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

QueryExpr inner(Op op, std::vector<QueryPtr> children) {
  for (const QueryPtr& c : children)
    if (!c) fail(std::string("QueryExpr::") + op_name(op) + " given a null child");
  uint32_t depth = QueryExpr::depth_above(children);
  if (depth > kMaxQueryDepth)
    fail(std::string("QueryExpr::") + op_name(op) + ": tree deeper than " + std::to_string(kMaxQueryDepth) +
         " levels");
  QueryExpr e;
  e.op = op;
  e.depth = depth;
  e.children = std::move(children);
  return e;
}

void render_into(const QueryExpr& e, std::string& out);

template <typename T, typename F>
void render_list(const std::vector<T>& items, std::string& out, F&& one) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    one(items[i]);
  }
  out += ']';
}

void render_into(const QueryExpr& e, std::string& out) {
  out += op_name(e.op);
  out += '(';
  switch (e.op) {
    case Op::Not:
      // A Not built by not_() always has its child; render an empty Not
      // rather than read past the vector if a caller broke that.
      if (!e.children.empty()) render_into(*e.children.front(), out);
      break;
    case Op::And:
    case Op::Or:
      render_list(e.children, out, [&](const QueryPtr& c) { render_into(*c, out); });
      break;
    case Op::In:
      out += debug_str(e.attr.view());
      out += ", ";
      render_list(e.values, out, [&](const PyValue& v) { out += v.debug(); });
      break;
    default:  // Eq .. Contains, Bt: attr, then each operand
      out += debug_str(e.attr.view());
      for (const PyValue& v : e.values) {
        out += ", ";
        out += v.debug();
      }
  }
  out += ')';
}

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
