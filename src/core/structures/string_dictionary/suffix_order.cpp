/*
 * Finds the ids of strings with a given ending by binary search in a sorted base, then a walk over
 * the matching range of a small delta. Each write looks its string up in the base first and goes
 * to the delta only when the base lacks it, so no string is in both. The count of empty sets in
 * the base must stay exact, since it decides when the two are merged and how much room that takes.
 * Staged pairs reach either part only through a flush.
 */
#include "core/structures/string_dictionary/suffix_order.h"

#include <algorithm>
#include <string>

#include "core/base/id_gather.h"

namespace quillon {

SuffixOrder::SuffixOrder(const SortedStrings<ByteOrder>& strings) {
  using Entry = SortedStrings<ByteOrder>::Map::value_type;
  std::vector<std::pair<uint64_t, const Entry*>> sorted;
  sorted.reserve(strings.map_.size());
  for (const Entry& entry : strings.map_) sorted.emplace_back(ReversedByteOrder::lead_key(entry.first.view()), &entry);
  // By the last eight bytes first: most comparisons then spare the text,
  // which sits elsewhere in memory.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first
                              : ReversedByteOrder::compare(a.second->first.view(), b.second->first.view()) < 0;
  });
  texts_.reserve(sorted.size());
  ids_.reserve(sorted.size());
  for (const auto& [key, entry] : sorted) {
    texts_.push_back(entry->first);
    ids_.push_back(entry->second);
  }
  // Pairs the source has not flushed yet are carried over, or they would be missing here after its
  // flush.
  if (strings.staged_)
    for (const auto& [text, id] : *strings.staged_) stage(text, id);
}

size_t SuffixOrder::lower_bound(std::string_view text, size_t from) const {
  auto less = [](const ShortString& held, std::string_view t) { return ReversedByteOrder::compare(held.view(), t) < 0; };
  return std::lower_bound(texts_.begin() + from, texts_.end(), text, less) - texts_.begin();
}

// A hole is found too: its text keeps its place, so a later write can refill it.
size_t SuffixOrder::find(std::string_view text, size_t from) const {
  const size_t i = lower_bound(text, from);
  return i < texts_.size() && texts_[i].view() == text ? i : texts_.size();
}

void SuffixOrder::insert(const ShortString& text, uint32_t id) {
  if (text.empty()) return;
  const size_t i = find(text.view());
  if (i == texts_.size()) {
    delta_.insert(text, id);
    merge_if_due();
    return;
  }
  // Tested before the add, after which the set is no longer empty.
  if (ids_[i].empty()) --holes_;
  ids_[i].add(id);
}

void SuffixOrder::remove(std::string_view bytes, uint32_t id) {
  const size_t i = find(bytes);
  if (i == texts_.size()) {
    delta_.remove(bytes, id);
    return;
  }
  if (ids_[i].remove(id) && ids_[i].empty()) {
    ids_[i] = IdSet();  // a list keeps its block when emptied: give it back
    ++holes_;
    merge_if_due();
  }
}

void SuffixOrder::stage(const ShortString& text, uint32_t id) {
  if (!text.empty()) staged_.emplace_back(text, id);
}

void SuffixOrder::flush() {
  if (staged_.empty()) return;
  std::sort(staged_.begin(), staged_.end(), [](const auto& a, const auto& b) {
    const int c = ReversedByteOrder::compare(a.first.view(), b.first.view());
    return c < 0 || (c == 0 && a.second < b.second);
  });
  // In order, so each search starts where the one before ended.
  size_t from = 0;
  // After a miss, from is where the text would stand, still a valid start for the next one. Of
  // several pairs for one hole, only the first finds the set empty, so holes_ drops once.
  for (const auto& [text, id] : staged_) {
    from = lower_bound(text.view(), from);
    if (from < texts_.size() && texts_[from].view() == text.view()) {
      if (ids_[from].empty()) --holes_;
      ids_[from].add(id);
    } else {
      delta_.stage(text, id);
    }
  }
  staged_.clear();
  staged_.shrink_to_fit();
  delta_.flush();
  merge_if_due();
}

void SuffixOrder::retain(const Bitmap& keep) {
  // Staged pairs are placed first so that keep filters them as well.
  flush();
  for (IdSet& ids : ids_) {
    // An old hole must be skipped, or it would be counted again below.
    if (ids.empty()) continue;
    ids.retain_in(keep);
    if (ids.empty()) {
      ids = IdSet();
      ++holes_;
    }
  }
  delta_.retain(keep);
  merge_if_due();
}

void SuffixOrder::merge_from(const SortedStrings<ByteOrder>& other) {
  for (const auto& [text, ids] : other.map_) ids.for_each([&](uint32_t id) { insert(text, id); });
}

void SuffixOrder::merge_if_due() {
  // A base of 800 strings merges at the 101st hole or delta string; below 520 strings the limit is
  // kMergeFrom.
  if (delta_.size() + holes_ <= std::max(kMergeFrom, texts_.size() / 8)) return;
  // Reserved first: past that nothing throws, so a failure leaves both parts
  // as they were.
  const size_t n = texts_.size() - holes_ + delta_.size();
  std::vector<ShortString> texts;
  std::vector<IdSet> ids;
  texts.reserve(n);
  ids.reserve(n);
  auto d = delta_.map_.begin();
  // The extra step at i == texts_.size() takes the delta strings that sort after the whole base.
  // Equal texts need no case, as the two parts share none.
  for (size_t i = 0; i <= texts_.size(); ++i) {
    for (; d != delta_.map_.end() &&
           (i == texts_.size() || ReversedByteOrder::compare(d->first.view(), texts_[i].view()) < 0);
         ++d) {
      texts.push_back(d->first);
      ids.push_back(std::move(d->second));
    }
    if (i < texts_.size() && !ids_[i].empty()) {
      texts.push_back(std::move(texts_[i]));
      ids.push_back(std::move(ids_[i]));
    }
  }
  texts_ = std::move(texts);
  ids_ = std::move(ids);
  holes_ = 0;
  // The old delta's sets have been moved from, so its entries must go.
  delta_ = SortedStrings<ReversedByteOrder>();
}

std::optional<Bitmap> SuffixOrder::suffix_ids(std::string_view suffix, size_t budget) const {
  std::string after(suffix);
  const size_t first = lower_bound(suffix);
  // A suffix made only of 0xff bytes has no bound after it, so its range runs to the end of the
  // base.
  const size_t last = ReversedByteOrder::to_bound_after(after) ? lower_bound(after, first) : texts_.size();
  // The ids are only gathered on the way: sorting them and making the
  // bitmap, most of an answer's cost, happen once the walk is known to fit.
  IdGather gather;
  size_t cost = 0;
  for (size_t i = first; i < last; ++i) {
    cost += IdGather::cost_of(ids_[i]);
    if (cost > budget) return std::nullopt;
    gather.add(ids_[i]);
  }
  // The base's cost is passed on, so one budget covers both parts.
  if (!delta_.gather_leading(suffix, budget, cost, gather)) return std::nullopt;
  return gather.take();
}

size_t SuffixOrder::memory_bytes() const {
  // sizeof(*this) includes delta_ itself, which is taken out because the delta reports its own
  // bytes.
  size_t bytes = sizeof(*this) - sizeof(delta_) + delta_.memory_bytes();
  bytes += texts_.capacity() * sizeof(ShortString) + ids_.capacity() * sizeof(IdSet);
  bytes += staged_.capacity() * sizeof(staged_[0]);
  for (const IdSet& ids : ids_) bytes += ids.heap_bytes();
  return bytes;
}

}  // namespace quillon
