// The Python class PyQueryExpr: immutable query trees built by fourteen
// static builders, shown by repr as "<QueryExpr: ...>". Not constructible,
// not subclassable.
#pragma once

#include <Python.h>

#include "engine/query_expr.h"

namespace quillon {

// The type object, created on first use (GIL held); null with an error set on failure.
PyTypeObject* pyqueryexpr_type();

// A shared handle to the tree held by o (which stays valid after o is gone),
// or null when o is not a PyQueryExpr. GIL held.
QueryPtr query_expr_of(PyObject* o);

}  // namespace quillon
