#include "engine/element_table.h"

#include <cassert>

#include "core/id_alloc.h"

namespace quillon {

ElementTable::~ElementTable() {
  ids_.for_each([](uint32_t eid) { free_id(eid); });
}

ElementTable::List::List(List&& previous, std::span<const uint32_t> eids, std::span<const Element> elements) {
  assert(eids.size() == elements.size());
  size_t old = previous.size();
  size_t count = old + eids.size();
  if (count == 0) return;
  block_ = static_cast<std::byte*>(::operator new(kHeader + count * sizeof(Entry)));
  auto* out = reinterpret_cast<Entry*>(block_ + kHeader);
  // PyValue's moves and copies do not throw (handles and inline text only).
  for (Entry& e : previous.entries()) new (out++) Entry{e.eid, std::move(e.value)};
  for (size_t i = 0; i < eids.size(); ++i) new (out++) Entry{eids[i], elements[i].value};
  *reinterpret_cast<uint32_t*>(block_) = static_cast<uint32_t>(count);
}

ElementTable::List& ElementTable::List::operator=(List&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

void ElementTable::List::release() {
  if (!block_) return;
  for (Entry& e : entries()) e.~Entry();
  ::operator delete(std::exchange(block_, nullptr));
}

void ElementTable::add(uint32_t holder, std::span<const uint32_t> eids, std::span<const Element> elements) {
  if (eids.empty()) return;
  ids_.add_many(eids);
  link(holder, eids, elements);
}

void ElementTable::add_many(const ExpandedContainers& containers, std::span<const uint32_t> eids) {
  ids_.add_many(eids);
  holder_.reserve(holder_.size() + eids.size());
  by_holder_.reserve(by_holder_.size() + containers.holders());
  for (size_t k = 0; k < containers.holders(); ++k) {
    std::span<const Element> elements = containers.of(k);
    if (elements.empty()) continue;
    link(containers.holder(k), eids.first(elements.size()), elements);
    eids = eids.subspan(elements.size());
  }
}

void ElementTable::link(uint32_t holder, std::span<const uint32_t> eids, std::span<const Element> elements) {
  for (uint32_t eid : eids) holder_[eid] = holder;
  List& list = by_holder_[holder];
  list = List(std::move(list), eids, elements);
}

ElementTable::List ElementTable::take(uint32_t holder) {
  auto it = by_holder_.find(holder);
  if (it == by_holder_.end()) return {};
  List list = std::move(it->second);
  by_holder_.erase(it);
  for (const Entry& e : list.entries()) {
    holder_.erase(e.eid);
    ids_.remove(e.eid);
  }
  return list;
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
    for (const Entry& e : list.entries()) out.add(e.eid);
  }
  return out;
}

void ElementTable::retain(const Bitmap& kept, std::vector<uint32_t>& freed) {
  // All elements of one holder share its outermost holder, so a list is kept
  // or dropped whole.
  for (auto it = by_holder_.begin(); it != by_holder_.end();) {
    std::span<const Entry> entries = it->second.entries();
    if (entries.empty() || kept.contains(entries.front().eid)) {
      ++it;
      continue;
    }
    for (const Entry& e : entries) {
      holder_.erase(e.eid);
      freed.push_back(e.eid);
    }
    by_holder_.erase(it++);
  }
  ids_ &= kept;
}

}  // namespace quillon
