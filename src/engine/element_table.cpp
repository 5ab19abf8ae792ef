#include "engine/element_table.h"

#include <cassert>
#include <cstring>

#include "core/id_alloc.h"

namespace quillon {

ElementTable::~ElementTable() {
  ids_.for_each([](uint32_t eid) { free_id(eid); });
}

static_assert(sizeof(ElementTable::List) == 16, "a holder-map slot stays at 24 bytes");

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
  holder_.reserve(holder_.size() + eids.size());
  by_holder_.reserve(by_holder_.size() + rows.size());
  for (const auto& [holder, value] : rows) {
    const ElementSnapshot& elements = std::get<PyIterable>(value->primitave).elements;
    if (elements.empty()) continue;
    link(holder, eids.first(elements.size()), elements);
    eids = eids.subspan(elements.size());
  }
}

void ElementTable::link(uint32_t holder, std::span<const uint32_t> eids, const ElementSnapshot& elements) {
  for (uint32_t eid : eids) holder_[eid] = holder;
  auto [it, fresh] = by_holder_.try_emplace(holder);
  assert(fresh);
  (void)fresh;
  it->second = List(elements, eids);
}

ElementTable::List ElementTable::take(uint32_t holder) {
  auto it = by_holder_.find(holder);
  if (it == by_holder_.end()) return {};
  List list = std::move(it->second);
  by_holder_.erase(it);
  for (uint32_t eid : list.eids()) {
    holder_.erase(eid);
    ids_.remove(eid);
  }
  shrink_if_sparse();
  return list;
}

bool ElementTable::swap_snapshot(uint32_t holder, const ElementSnapshot& from, const ElementSnapshot& to,
                                 absl::InlinedVector<uint32_t, 4>& eids) {
  auto it = by_holder_.find(holder);
  if (it == by_holder_.end() || !it->second.snapshot().same_as(from) || to.size() != from.size()) return false;
  std::span<const uint32_t> ids = it->second.eids();
  eids.assign(ids.begin(), ids.end());
  it->second.set_snapshot(to);
  return true;
}

void ElementTable::shrink_if_sparse() {
  quillon::shrink_if_sparse(by_holder_);
  if (quillon::shrink_if_sparse(holder_)) ids_.compact();
}

bool ElementTable::holder_of(uint32_t eid, uint32_t& holder) const {
  auto it = holder_.find(eid);
  if (it == holder_.end()) return false;
  holder = it->second;
  return true;
}

Bitmap ElementTable::kept(const Bitmap& keep) const {
  Bitmap out;
  for (const auto& [holder, list] : by_holder_) {
    // Follow nested containers up to the object that holds the outermost one
    // (an element's holder always existed before it, so the walk ends).
    uint32_t top = holder;
    for (auto it = holder_.find(top); it != holder_.end(); it = holder_.find(top)) top = it->second;
    if (!keep.contains(top)) continue;
    out.add_many(list.eids());
  }
  return out;
}

void ElementTable::retain(const Bitmap& kept, std::vector<uint32_t>& freed) {
  // All elements of one holder share its outermost holder, so a list is kept
  // or dropped whole.
  for (auto it = by_holder_.begin(); it != by_holder_.end();) {
    std::span<const uint32_t> eids = it->second.eids();
    if (eids.empty() || kept.contains(eids.front())) {
      ++it;
      continue;
    }
    for (uint32_t eid : eids) {
      holder_.erase(eid);
      freed.push_back(eid);
    }
    by_holder_.erase(it++);
  }
  ids_ &= kept;
  shrink_if_sparse();
}

size_t ElementTable::memory_bytes() const {
  auto table = [](const auto& map) {
    using Map = std::decay_t<decltype(map)>;
    return map.capacity() ? malloc_block_bytes(map.capacity() * (sizeof(typename Map::value_type) + 1) + 16) : 0;
  };
  size_t n = ids_.heap_bytes() + table(holder_) + table(by_holder_);
  for (const auto& [holder, list] : by_holder_) n += list.heap_bytes();
  return n;
}

}  // namespace quillon
