// The Python class FilteredIndex: a view returned by Index and FilteredIndex
// narrowing methods. Not constructible from Python.
#pragma once

#include <Python.h>

#include "engine/filtered_index.h"

namespace quillon {

PyTypeObject* filtered_index_type();
// A new FilteredIndex object holding `data` and a reference to `holder`, the
// holder of the engine `data` came from (see interfaces/index.h). GIL held.
PyObject* wrap_filtered(FilteredIndexData data, PyObject* holder);
// The Python list of the stored objects of `ids`, ascending (GIL held; takes
// the read lock of `items`, whose writers never wait for the GIL). Every id
// must have its object (an engine's members).
PyObject* collect_items(const RwLock<ItemTable>& items, const Bitmap& ids);
// The same for a view: the objects it selected that it still holds (never an
// emptied slot, never another object under a reused id).
PyObject* collect_view(const FilteredIndexData& view);
// The selection of a FilteredIndex object (shared, so engine work without
// the GIL keeps it alive).
std::shared_ptr<const FilteredIndexData> view_data(PyObject* view);

}  // namespace quillon
