/*
 * Keeps three structures in step: the set of element ids, the map from element id to holder, and
 * the map from holder to its ids and values. Insertions put ids in the set first and then fill
 * both maps through link(); take() and retain() undo all three and let sparse maps shrink. Both
 * leave the removed ids to the caller, while the destructor frees those still held.
 */
#include "engine/element_table.h"

#include <cassert>
#include <cstring>

#include "core/id_alloc.h"

namespace quillon {

ElementTable::~ElementTable() {
  ids_.for_each([](uint32_t eid) { free_id(eid); });
}

static_assert(sizeof(ElementTable::List) == 16, "a page slot of the list map stays at 16 bytes");

ElementTable::List::List(const ElementSnapshot& elements, std::span<const uint32_t> eids) {
  assert(eids.size() == elements.size());
  if (eids.empty()) return;
  uint32_t* to = ids_.inline_ids;
  if (eids.size() > kInline) to = ids_.block = new uint32_t[eids.size()];
  std::memcpy(to, eids.data(), eids.size() * sizeof(uint32_t));
  snapshot_ = elements;  // last: the size it gives says where the ids are
}

ElementTable::List& ElementTable::List::operator=(List&& other) noexcept {
  if (this != &other) {
    // Must run before snapshot_ is replaced: its size alone tells whether ids_ holds a block
    // (three ids) or inline ids (two).
    release();
    snapshot_ = std::move(other.snapshot_);
    ids_ = other.ids_;
  }
  return *this;
}

void ElementTable::List::release() {
  if (size() > kInline) delete[] ids_.block;
  snapshot_ = ElementSnapshot();
}

void ElementTable::add(uint32_t holder, std::span<const uint32_t> eids, const ElementSnapshot& elements) {
  if (eids.empty()) return;
  ids_.add_many(eids);
  link(holder, eids, elements);
}

void ElementTable::add_many(std::span<const ContainerRow> rows, std::span<const uint32_t> eids) {
  ids_.add_many(eids);
  for (const auto& [holder, value] : rows) {
    const ElementSnapshot& elements = std::get<PyIterable>(value->primitave).elements;
    // An empty list is how by_holder_ marks a vacant slot, so such a row must not reach link().
    if (elements.empty()) continue;
    link(holder, eids.first(elements.size()), elements);
    // Rows of 2, 0 and 3 elements take ids 0-1, none and 2-4 of the span.
    eids = eids.subspan(elements.size());
  }
}

void ElementTable::link(uint32_t holder, std::span<const uint32_t> eids, const ElementSnapshot& elements) {
  // Holder 0 marks a vacant slot in holder_, so `holder` must be nonzero.
  for (uint32_t eid : eids) holder_.insert(eid, holder);
  by_holder_.insert(holder, List(elements, eids));
}

ElementTable::List ElementTable::take(uint32_t holder) {
  List list = by_holder_.take(holder);
  for (uint32_t eid : list.eids()) {
    holder_.take(eid);
    ids_.remove(eid);
  }
  shrink_if_sparse();
  return list;
}

bool ElementTable::swap_snapshot(uint32_t holder, const ElementSnapshot& from, const ElementSnapshot& to,
                                 absl::InlinedVector<uint32_t, 4>& eids) {
  List* list = by_holder_.find(holder);
  // Equal sizes keep ids_ readable: going from three elements to two would read the block pointer
  // as inline ids.
  if (list == nullptr || !list->snapshot().same_as(from) || to.size() != from.size()) return false;
  std::span<const uint32_t> ids = list->eids();
  eids.assign(ids.begin(), ids.end());
  list->set_snapshot(to);
  return true;
}

void ElementTable::shrink_if_sparse() {
  by_holder_.shrink_if_sparse();
  if (holder_.shrink_if_sparse()) ids_.compact();
}

bool ElementTable::holder_of(uint32_t eid, uint32_t& holder) const {
  return HolderReader(*this).holder_of(eid, holder);
}

Bitmap ElementTable::kept(const Bitmap& keep) const {
  Bitmap out;
  by_holder_.for_each([&](uint32_t holder, const List& list) {
    // Follow nested containers up to the object that holds the outermost one
    // (an element's holder always existed before it, so the walk ends).
    uint32_t top = holder;
    // If object 7 holds element 20, a list holding element 21, the entry for holder 20 climbs to
    // 7, so 21 stays when 7 is in `keep`.
    for (const uint32_t* up = holder_.find(top); up != nullptr; up = holder_.find(top)) top = *up;
    if (keep.contains(top)) out.add_many(list.eids());
  });
  return out;
}

void ElementTable::retain(const Bitmap& kept, std::vector<uint32_t>& freed) {
  // All elements of one holder share its outermost holder, so a list is kept
  // or dropped whole.
  by_holder_.erase_if([&](uint32_t, const List& list) {
    std::span<const uint32_t> eids = list.eids();
    // The empty test guards front().
    if (eids.empty() || kept.contains(eids.front())) return false;
    for (uint32_t eid : eids) {
      holder_.take(eid);
      freed.push_back(eid);
    }
    return true;
  });
  // One intersection drops the ids whose map entries went above, instead of one removal per id as
  // in take().
  ids_ &= kept;
  shrink_if_sparse();
}

size_t ElementTable::memory_bytes() const {
  return ids_.heap_bytes() + holder_.memory_bytes() +
         by_holder_.memory_bytes([](const List& list) { return list.heap_bytes(); });
}

}  // namespace quillon
