#include "core/structures/string_dictionary/string_dictionary.h"

#include "core/base/id_gather.h"
#include "core/structures/string_dictionary/suffix_order.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace quillon {

template <typename Order>
void SortedStrings<Order>::insert(const ShortString& text, uint32_t id) {
  if (text.empty()) return;
  // One descent: the bound is the hint of the insertion when text is new.
  auto it = map_.lower_bound(text.view());
  if (it == map_.end() || it->first.view() != text.view()) {
    map_.emplace_hint(it, text, IdSet::of_sorted(std::span<const uint32_t>(&id, 1)));
  } else if (!it->second.add(id)) {
    return;
  }
  ++id_count_;
}

template <typename Order>
void SortedStrings<Order>::remove(std::string_view bytes, uint32_t id) {
  auto it = map_.find(bytes);
  if (it == map_.end() || !it->second.remove(id)) return;
  --id_count_;
  if (it->second.empty()) map_.erase(it);
}

template <typename Order>
void SortedStrings<Order>::stage(const ShortString& text, uint32_t id) {
  if (text.empty()) return;
  if (!staged_) staged_ = std::make_unique<Staged>();
  staged_->emplace_back(text, id);
}

template <typename Order>
void SortedStrings<Order>::flush() {
  if (!staged_) return;
  Staged& staged = *staged_;
  std::sort(staged.begin(), staged.end(), [](const auto& a, const auto& b) {
    int c = Order::compare(a.first.view(), b.first.view());
    return c < 0 || (c == 0 && a.second < b.second);
  });
  // Each distinct string is placed once, with the previous one's successor as
  // the hint: right whenever no older entry sits between the two, and then
  // the insertion costs no descent. A new string's ids go in at once.
  std::vector<uint32_t> run;
  auto hint = map_.begin();
  for (size_t i = 0; i < staged.size();) {
    run.clear();
    size_t j = i;
    for (; j < staged.size() && staged[j].first.view() == staged[i].first.view(); ++j)
      if (run.empty() || run.back() != staged[j].second) run.push_back(staged[j].second);
    size_t before = map_.size();
    auto it = map_.try_emplace(hint, std::move(staged[i].first));
    if (map_.size() != before) {
      it->second = IdSet::of_sorted(run);
      id_count_ += run.size();
    } else {
      for (uint32_t id : run) id_count_ += it->second.add(id) ? 1 : 0;
    }
    hint = std::next(it);
    i = j;
  }
  staged_.reset();
}

template <typename Order>
void SortedStrings<Order>::retain(const Bitmap& keep) {
  flush();
  id_count_ = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    it->second.retain_in(keep);
    id_count_ += it->second.size();
    it = it->second.empty() ? map_.erase(it) : std::next(it);
  }
}

template <typename Order>
template <typename OtherOrder>
void SortedStrings<Order>::merge_from(const SortedStrings<OtherOrder>& other) {
  if (static_cast<const void*>(&other) == this) return;
  for (const auto& [text, ids] : other.map_) map_[text].merge(ids);
  id_count_ = 0;
  for (const auto& entry : map_) id_count_ += entry.second.size();
}

template <typename Order>
Bitmap SortedStrings<Order>::exact_ids(std::string_view needle, const Bitmap* within) const {
  auto it = map_.find(needle);
  if (it == map_.end()) return Bitmap();
  if (const Bitmap* set = it->second.bitmap()) return copy_within(*set, within);
  return it->second.to_bitmap();
}

template <typename Order>
size_t SortedStrings<Order>::count_exact(std::string_view needle) const {
  auto it = map_.find(needle);
  return it == map_.end() ? 0 : it->second.size();
}

template <typename Order>
std::optional<Bitmap> SortedStrings<Order>::leading_ids(std::string_view part, size_t budget,
                                                       absl::FunctionRef<size_t()> more) const {
  // The ids are only gathered on the way: sorting them and making the
  // bitmap, most of an answer's cost, happen once the walk is known to fit.
  IdGather gather;
  size_t cost = 0;
  if (!gather_leading(part, budget, cost, gather, more)) return std::nullopt;
  return gather.take();
}

template <typename Order>
bool SortedStrings<Order>::gather_leading(std::string_view part, size_t budget, size_t& cost, IdGather& into,
                                          absl::FunctionRef<size_t()> more) const {
  // The range ends where the least string after all of part's begins: no
  // text is read on the way (a text over 23 bytes is a pointer away).
  std::string after(part);
  const auto last = Order::to_bound_after(after) ? map_.lower_bound(after) : map_.end();
  bool asked = false;
  for (auto it = map_.lower_bound(part); it != last; ++it) {
    cost += IdGather::cost_of(it->second);
    if (cost > budget) {
      if (asked || (budget = more()) < cost) return false;
      asked = true;
    }
    into.add(it->second);
  }
  return true;
}

template <typename Order>
size_t SortedStrings<Order>::memory_bytes() const {
  // absl's B-tree nodes target 256 bytes; sorted loads fill them, random
  // inserts leave them about 70% full. 4/3 of the slots is the estimate.
  size_t bytes = sizeof(*this) + map_.size() * sizeof(typename Map::value_type) * 4 / 3;
  for (const auto& entry : map_) bytes += entry.second.heap_bytes();
  return bytes + (staged_ ? sizeof(Staged) + staged_->capacity() * sizeof(Staged::value_type) : 0);
}

template class SortedStrings<ByteOrder>;
template class SortedStrings<ReversedByteOrder>;
template void SortedStrings<ByteOrder>::merge_from(const SortedStrings<ByteOrder>&);

StringDictionary::~StringDictionary() { delete reversed(); }

void StringDictionary::insert(const ShortString& text, uint32_t id) {
  forward_.insert(text, id);
  if (SuffixOrder* r = reversed()) r->insert(text, id);
}

void StringDictionary::remove(std::string_view bytes, uint32_t id) {
  forward_.remove(bytes, id);
  if (SuffixOrder* r = reversed()) r->remove(bytes, id);
}

void StringDictionary::stage(const ShortString& text, uint32_t id) {
  forward_.stage(text, id);
  if (SuffixOrder* r = reversed()) r->stage(text, id);
}

void StringDictionary::flush() {
  forward_.flush();
  if (SuffixOrder* r = reversed()) r->flush();
}

void StringDictionary::retain(const Bitmap& keep) {
  forward_.retain(keep);
  if (SuffixOrder* r = reversed()) r->retain(keep);
}

void StringDictionary::merge_from(const StringDictionary& other) {
  if (&other == this) return;
  forward_.merge_from(other.forward_);
  if (SuffixOrder* r = reversed()) r->merge_from(other.forward_);
}

std::optional<Bitmap> StringDictionary::suffix_ids(std::string_view suffix, size_t budget) const {
  SuffixOrder* r = reversed_.load(std::memory_order_acquire);
  if (r == making()) return std::nullopt;  // another reader is making it
  if (r == nullptr) {
    if (!reversed_.compare_exchange_strong(r, making(), std::memory_order_acq_rel)) return std::nullopt;
    try {
      r = new SuffixOrder(forward_);
    } catch (...) {
      reversed_.store(nullptr, std::memory_order_release);  // a later question tries again
      throw;
    }
    reversed_.store(r, std::memory_order_release);
  }
  return r->suffix_ids(suffix, budget);
}

size_t StringDictionary::memory_bytes() const { return forward_.memory_bytes() + reversed_bytes(); }

size_t StringDictionary::reversed_bytes() const {
  const SuffixOrder* r = reversed();
  return r ? r->memory_bytes() : 0;
}

}  // namespace quillon
