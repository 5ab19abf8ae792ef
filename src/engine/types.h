// Type tables of the value model: the built-in int, float, str and bool, and
// numpy's int64, float64, str_ and bool scalar types when numpy can be
// imported. Filled once, on first classification, with the GIL held; numpy
// is optional and every error met while looking it up is cleared.
#pragma once

#include <Python.h>

namespace quillon {

struct TypeTables {
  // Built-in type first, then the numpy type or null.
  PyTypeObject* int_types[2];
  PyTypeObject* float_types[2];
  PyTypeObject* str_types[2];
  PyTypeObject* bool_types[2];
};

// GIL held. The first call may import numpy (which can release the GIL); two
// threads racing here both compute the same tables and one publishes.
const TypeTables& type_tables();

}  // namespace quillon
