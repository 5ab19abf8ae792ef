// PyQueryExpr: a Python shell around one immutable QueryExpr. Instances come
// only from the fourteen static builders; the tree is never modified and is
// shared, not copied, by every consumer (larger trees built from it, and
// evaluation, which keeps its own reference while it runs without the GIL), so
// one instance may feed any number of queries and larger trees.
#include "interfaces/query.h"
#include "interfaces/docstrings.h"

#include <string>
#include <utility>
#include <vector>

#include "py/boundary.h"
#include "py/fetched_error.h"
#include "py/sequence.h"
#include "py/type_builder.h"

namespace quillon {

namespace {

using Op = QueryExpr::Op;

// Layout: header, then a shared handle to the tree, built with placement new
// by a builder and destroyed in tp_dealloc. Tracked by the collector: an
// operand may refer back to the query (o.q = Q.eq("peer", o)).
struct PyQueryExprObject {
  PyObject_HEAD
  QueryPtr expr;  // never null
};

PyTypeObject* TYPE = nullptr;  // created once under the GIL, never released

// The error messages follow the interpreter's own argument-clinic wording,
// naming the argument: "eq() argument 'attr' must be str, not int".
[[gnu::cold, gnu::noinline]] PyObject* bad_argument(const char* fname, const char* arg, const char* expected,
                                                    PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.50s", fname, arg, expected,
               Py_TYPE(got)->tp_name);
  return nullptr;
}

// A TypeError raised while reading an argument is re-raised naming it
// ("in_() argument 'values': <message>", chained to the original); other
// errors pass through unchanged.
[[gnu::cold, gnu::noinline]] void name_argument_in_error(const char* fname, const char* arg) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  FetchedError cause;
  if (cause.traceback() != nullptr) PyException_SetTraceback(cause.value(), cause.traceback());
  PyErr_Format(PyExc_TypeError, "%s() argument '%s': %S", fname, arg, cause.value());
  FetchedError error;
  // Both steal the new reference.
  PyException_SetCause(error.value(), Py_NewRef(cause.value()));
  PyException_SetContext(error.value(), Py_NewRef(cause.value()));
  error.restore();
}

// attr as the path text. Throws PythonError after setting the argument error
// when attr is not a str, or the encoding error for text with a lone surrogate.
ShortString attr_text(const char* fname, PyObject* attr) {
  if (!PyUnicode_Check(attr)) {
    bad_argument(fname, "attr", "str", attr);
    throw PythonError{};
  }
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(attr, &n);
  if (s == nullptr) throw PythonError{};
  return ShortString(std::string_view(s, static_cast<size_t>(n)));
}

// Wraps a finished tree in a new Python object. The allocation comes first so
// a failure there drops the tree normally.
PyObject* wrap(QueryExpr expr) {
  PyObject* self = TYPE->tp_alloc(TYPE, 0);
  if (self == nullptr) throw PythonError{};
  new (&reinterpret_cast<PyQueryExprObject*>(self)->expr) QueryPtr(std::make_shared<const QueryExpr>(std::move(expr)));
  return self;
}

// Refuses an inner node deeper than any tree may be (see kMaxQueryDepth):
// RecursionError, as the interpreter raises for structures nested too deeply
// to process. Throws PythonError with the error set.
void check_depth(const char* fname, uint32_t depth) {
  if (depth <= kMaxQueryDepth) return;
  PyErr_Format(PyExc_RecursionError,
               "%s(): query tree nested deeper than %u levels (pass many conditions to one and_() or or_() "
               "instead of nesting them)",
               fname, static_cast<unsigned>(kMaxQueryDepth));
  throw PythonError{};
}

// The PyArg format of each (attr, value) builder; the text after ':' is the
// builder's name, used in every error message it raises.
constexpr const char* unary_format(Op op) {
  switch (op) {
    case Op::Eq: return "OO:eq";
    case Op::Ne: return "OO:ne";
    case Op::Gt: return "OO:gt";
    case Op::Ge: return "OO:ge";
    case Op::Lt: return "OO:lt";
    case Op::Le: return "OO:le";
    case Op::StartsWi: return "OO:starts_with";
    case Op::EndsWi: return "OO:ends_with";
    case Op::Contains: return "OO:contains";
    default: return nullptr;  // not an (attr, value) builder: fails to compile below
  }
}

// eq, ne, gt, ge, lt, le, starts_with, ends_with, contains: (attr, value).
template <Op kOp>
PyObject* build_unary(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kFormat = unary_format(kOp);
  static_assert(kFormat != nullptr);
  return py_boundary([&]() -> PyObject* {
    const char* fname = kFormat + 3;
    static const char* kwlist[] = {"attr", "value", nullptr};
    PyObject *attr, *value;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, kFormat, const_cast<char**>(kwlist), &attr, &value))
      return nullptr;
    ShortString path = attr_text(fname, attr);
    std::vector<PyValue> values;
    values.push_back(PyValue::from_python(value));
    return wrap(QueryExpr::leaf(kOp, std::move(path), std::move(values)));
  });
}

PyObject* build_bt(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"attr", "lower", "upper", nullptr};
    PyObject *attr, *lower, *upper;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:bt", const_cast<char**>(kwlist), &attr, &lower, &upper))
      return nullptr;
    ShortString path = attr_text("bt", attr);
    std::vector<PyValue> bounds;
    bounds.reserve(2);
    bounds.push_back(PyValue::from_python(lower));  // lower first, then upper
    bounds.push_back(PyValue::from_python(upper));
    return wrap(QueryExpr::leaf(Op::Bt, std::move(path), std::move(bounds)));
  });
}

PyObject* build_in(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"attr", "values", nullptr};
    PyObject *attr, *seq;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:in_", const_cast<char**>(kwlist), &attr, &seq))
      return nullptr;
    ShortString path = attr_text("in_", attr);
    if (PyUnicode_Check(seq) || !PySequence_Check(seq)) return bad_argument("in_", "values", "a non-str sequence", seq);
    // Collect every item before converting any, so an iteration error never
    // leaves a half-converted operand list behind.
    std::vector<PyRef> items;
    if (!sequence_items(seq, &items)) {
      name_argument_in_error("in_", "values");
      throw PythonError{};
    }
    std::vector<PyValue> values;
    values.reserve(items.size());
    for (const PyRef& item : items) values.push_back(PyValue::from_python(item.get()));
    return wrap(QueryExpr::leaf(Op::In, std::move(path), std::move(values)));
  });
}

// and_/or_: positional only (METH_VARARGS without METH_KEYWORDS, so the
// interpreter refuses keywords itself). Each argument's tree is shared.
template <Op kOp>
PyObject* build_nary(PyObject*, PyObject* args) {
  return py_boundary([&]() -> PyObject* {
    const char* fname = kOp == Op::And ? "and_" : "or_";
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    std::vector<QueryPtr> children;
    children.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(args, i);
      QueryPtr tree = query_expr_of(item);
      if (!tree) return bad_argument(fname, "exprs", "PyQueryExpr", item);
      children.push_back(std::move(tree));
    }
    check_depth(fname, QueryExpr::depth_above(children));
    return wrap(kOp == Op::And ? QueryExpr::and_(std::move(children)) : QueryExpr::or_(std::move(children)));
  });
}

PyObject* build_not(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"exprs", nullptr};
    PyObject* arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:not_", const_cast<char**>(kwlist), &arg)) return nullptr;
    QueryPtr tree = query_expr_of(arg);
    if (!tree) return bad_argument("not_", "exprs", "PyQueryExpr", arg);
    std::vector<QueryPtr> child{std::move(tree)};
    check_depth("not_", QueryExpr::depth_above(child));
    return wrap(QueryExpr::not_(std::move(child.front())));
  });
}

// ---- Operators (additions): q1 & q2, q1 | q2, ~q build the trees that
// and_, or_ and not_ build. An operand that is itself a conjunction (for &)
// or a disjunction (for |) contributes its members, so a chain a & b & c is
// the one flat node and_(a, b, c), whichever way it is grouped. The left
// operand's members are shared, not copied (QueryExpr::joined), so folding n
// conditions costs O(n). A non-query operand gives NotImplemented, so Python
// raises its usual TypeError.

template <Op kOp>
PyObject* binary_operator(PyObject* left, PyObject* right) {
  return py_boundary([&]() -> PyObject* {
    QueryPtr a = query_expr_of(left);
    QueryPtr b = query_expr_of(right);
    if (!a || !b) Py_RETURN_NOTIMPLEMENTED;
    check_depth(kOp == Op::And ? "__and__" : "__or__", QueryExpr::joined_depth(kOp, *a, *b));
    return wrap(QueryExpr::joined(kOp, a, b));
  });
}

PyObject* invert_operator(PyObject* self) {
  return py_boundary([&]() -> PyObject* {
    std::vector<QueryPtr> child{query_expr_of(self)};
    check_depth("__invert__", QueryExpr::depth_above(child));
    return wrap(QueryExpr::not_(std::move(child.front())));
  });
}

PyObject* repr(PyObject* self) {
  return py_boundary([&]() -> PyObject* {
    std::string text = "<QueryExpr: " + reinterpret_cast<PyQueryExprObject*>(self)->expr->render() + ">";
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  });
}

// Cyclic garbage collection. Trees share subtrees and member lists, so an
// operand's reference is reported only by the query that holds the whole way
// down to it alone: its root handle, and every member list and node on the
// way, each held once. An operand on a shared way is not reported, which is
// always safe (its target counts as reachable from outside). Handles are
// copied only with the GIL held, so during a collection a way can become
// unshared (a handle dropped on another thread) but never shared again: no
// pass reports a reference an earlier pass of the same collection did not.
// Iterative, as every walk over a tree. No tp_clear: the tree is immutable,
// and every cycle through it runs through a mutable object whose own
// clearing breaks it (the operand was built before the query, so it was
// changed afterwards to refer to it).
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const QueryPtr& root = reinterpret_cast<PyQueryExprObject*>(self)->expr;
  if (!root || root.use_count() != 1) return 0;
  std::vector<const QueryExpr*> todo{root.get()};
  while (!todo.empty()) {
    const QueryExpr* node = todo.back();
    todo.pop_back();
    for (const PyValue& v : node->values)
      if (int r = v.traverse(visit, arg)) return r;
    if (!node->children.sole_owner()) continue;
    for (const QueryPtr& child : node->children)
      if (child.use_count() == 1) todo.push_back(child.get());
  }
  return 0;
}

void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Dropping the last handle of the tree may run finalisers of operands whose
  // last reference it held; the GIL is held here, so they run now.
  reinterpret_cast<PyQueryExprObject*>(self)->expr.~QueryPtr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

template <typename F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS | METH_STATIC;
constexpr int kPositional = METH_VARARGS | METH_STATIC;

// Registration order and text signatures are part of the class's surface;
// each doc is the signature line, then the prose of docstrings.h.
PyMethodDef METHODS[] = {
    {"eq", as_cfunction(build_unary<Op::Eq>), kKeywords, doc::kPyQueryExprEq},
    {"ne", as_cfunction(build_unary<Op::Ne>), kKeywords, doc::kPyQueryExprNe},
    {"gt", as_cfunction(build_unary<Op::Gt>), kKeywords, doc::kPyQueryExprGt},
    {"ge", as_cfunction(build_unary<Op::Ge>), kKeywords, doc::kPyQueryExprGe},
    {"le", as_cfunction(build_unary<Op::Le>), kKeywords, doc::kPyQueryExprLe},
    {"bt", as_cfunction(build_bt), kKeywords, doc::kPyQueryExprBt},
    {"lt", as_cfunction(build_unary<Op::Lt>), kKeywords, doc::kPyQueryExprLt},
    {"in_", as_cfunction(build_in), kKeywords, doc::kPyQueryExprIn},
    {"and_", as_cfunction(build_nary<Op::And>), kPositional, doc::kPyQueryExprAnd},
    {"or_", as_cfunction(build_nary<Op::Or>), kPositional, doc::kPyQueryExprOr},
    {"not_", as_cfunction(build_not), kKeywords, doc::kPyQueryExprNot},
    {"starts_with", as_cfunction(build_unary<Op::StartsWi>), kKeywords, doc::kPyQueryExprStartsWith},
    {"ends_with", as_cfunction(build_unary<Op::EndsWi>), kKeywords, doc::kPyQueryExprEndsWith},
    {"contains", as_cfunction(build_unary<Op::Contains>), kKeywords, doc::kPyQueryExprContains},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, METHODS},
    {Py_nb_and, reinterpret_cast<void*>(binary_operator<Op::And>)},
    {Py_nb_or, reinterpret_cast<void*>(binary_operator<Op::Or>)},
    {Py_nb_invert, reinterpret_cast<void*>(invert_operator)},
    {Py_tp_doc, const_cast<char*>(doc::kPyQueryExpr)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: not subclassable. DISALLOW_INSTANTIATION: calling
// the class raises TypeError ("cannot create 'builtins.PyQueryExpr' instances").
// No dict or weakref offsets: no __dict__, no weak references.
PyType_Spec SPEC = {
    "builtins.PyQueryExpr",
    static_cast<int>(sizeof(PyQueryExprObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    SLOTS,
};

}  // namespace

PyTypeObject* pyqueryexpr_type() {
  if (TYPE != nullptr) return TYPE;
  TYPE = build_type(&SPEC, "PyQueryExpr");
  return TYPE;
}

QueryPtr query_expr_of(PyObject* o) {
  if (TYPE == nullptr || o == nullptr || !Py_IS_TYPE(o, TYPE)) return nullptr;
  return reinterpret_cast<PyQueryExprObject*>(o)->expr;
}

}  // namespace quillon
