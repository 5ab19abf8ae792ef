// The Python class FilteredIndex: a view returned by Index and FilteredIndex
// narrowing methods. Not constructible from Python.
#pragma once

#include <Python.h>

#include "engine/filtered_index.h"

namespace quillon {

PyTypeObject* filtered_index_type();
// A new FilteredIndex object holding `data` (GIL held).
PyObject* wrap_filtered(FilteredIndexData data);
// The Python list of the stored objects of `ids`, ascending (GIL held; takes
// the read lock of `items`, whose writers never wait for the GIL).
PyObject* collect_items(const RwLock<ItemTable>& items, const Bitmap& ids);

}  // namespace quillon
