#include "engine/indexable_state.h"

#include <algorithm>
#include <functional>

#include "engine/index.h"

namespace quillon {

namespace {
PyTypeObject* INDEXABLE_TYPE = nullptr;  // set once by the binding, GIL held
}  // namespace

void set_indexable_type(PyTypeObject* type) { INDEXABLE_TYPE = type; }

bool is_indexable_type(PyTypeObject* type) {
  return INDEXABLE_TYPE != nullptr && PyType_IsSubtype(type, INDEXABLE_TYPE);
}

bool is_indexable(PyObject* o) { return is_indexable_type(Py_TYPE(o)); }

void trim_indexes(IndexList& indexes, const IndexAPI* index) {
  const IndexAPI* placeholder = &default_index();
  auto keep = [&](const IndexMeta& m) {
    auto e = m.index.lock();
    return e && e.get() != index && e.get() != placeholder;
  };
  auto end = std::stable_partition(indexes.begin(), indexes.end(), keep);
  indexes.erase(end, indexes.end());
}

void register_index(IndexableState& state, const std::weak_ptr<IndexAPI>& index) {
  auto engine = index.lock();
  if (!engine) return;
  auto indexes = state.indexes.lock(kCannotRead);
  if (indexes->empty()) {
    // The common case (an object's first engine): nothing to trim or order.
    indexes->push_back(IndexMeta{index});
    return;
  }
  trim_indexes(*indexes, &default_index());
  // One entry per engine: a second registration of the same engine would only
  // make every assignment update it twice.
  for (const IndexMeta& m : *indexes)
    if (!m.index.owner_before(index) && !index.owner_before(m.index)) return;
  indexes->push_back(IndexMeta{index});
  std::stable_sort(indexes->begin(), indexes->end(),
                   [](const IndexMeta& a, const IndexMeta& b) { return a.index.owner_before(b.index); });
}

}  // namespace quillon
