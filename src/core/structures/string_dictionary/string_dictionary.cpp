#include "core/structures/string_dictionary/string_dictionary.h"

#include <algorithm>
#include <span>
#include <utility>

namespace quillon {

void StringDictionary::insert(const ShortString& text, uint32_t id) {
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

void StringDictionary::remove(std::string_view bytes, uint32_t id) {
  auto it = map_.find(bytes);
  if (it == map_.end() || !it->second.remove(id)) return;
  --id_count_;
  if (it->second.empty()) map_.erase(it);
}

void StringDictionary::stage(const ShortString& text, uint32_t id) {
  if (!text.empty()) staged_.emplace_back(text, id);
}

void StringDictionary::flush() {
  if (staged_.empty()) return;
  std::sort(staged_.begin(), staged_.end(), [](const auto& a, const auto& b) {
    int c = a.first.view().compare(b.first.view());
    return c < 0 || (c == 0 && a.second < b.second);
  });
  // Each distinct string is placed once, with the previous one's successor as
  // the hint: right whenever no older entry sits between the two, and then
  // the insertion costs no descent. A new string's ids go in at once.
  std::vector<uint32_t> run;
  auto hint = map_.begin();
  for (size_t i = 0; i < staged_.size();) {
    run.clear();
    size_t j = i;
    for (; j < staged_.size() && staged_[j].first.view() == staged_[i].first.view(); ++j)
      if (run.empty() || run.back() != staged_[j].second) run.push_back(staged_[j].second);
    size_t before = map_.size();
    auto it = map_.try_emplace(hint, std::move(staged_[i].first));
    if (map_.size() != before) {
      it->second = IdSet::of_sorted(run);
      id_count_ += run.size();
    } else {
      for (uint32_t id : run) id_count_ += it->second.add(id) ? 1 : 0;
    }
    hint = std::next(it);
    i = j;
  }
  staged_.clear();
  staged_.shrink_to_fit();
}

void StringDictionary::retain(const Bitmap& keep) {
  flush();
  id_count_ = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    it->second.retain_in(keep);
    id_count_ += it->second.size();
    it = it->second.empty() ? map_.erase(it) : std::next(it);
  }
}

void StringDictionary::merge_from(const StringDictionary& other) {
  if (&other == this) return;
  for (const auto& [text, ids] : other.map_) map_[text].merge(ids);
  id_count_ = 0;
  for (const auto& entry : map_) id_count_ += entry.second.size();
}

Bitmap StringDictionary::exact_ids(std::string_view needle) const {
  auto it = map_.find(needle);
  return it == map_.end() ? Bitmap() : it->second.to_bitmap();
}

std::optional<Bitmap> StringDictionary::prefix_ids(std::string_view prefix, size_t budget) const {
  // Few ids are copied out and sorted once at the end; a large set is ORed
  // in lazily (bitset containers kept until the one repair at the end), since
  // ORing many sets into a growing array container moves it every time.
  constexpr uint64_t kCopyAtMost = 64;
  Bitmap out;
  bool lazy = false;
  std::vector<uint32_t> ids;
  size_t cost = 0;
  for (auto it = map_.lower_bound(prefix); it != map_.end() && it->first.view().starts_with(prefix); ++it) {
    const Bitmap* b = it->second.bitmap();
    uint64_t count = b ? b->cardinality() : 0;
    if (b && count > kCopyAtMost) {
      roaring_bitmap_lazy_or_inplace(out.raw(), b->raw(), false);
      lazy = true;
      cost += 8 + count / 16;
    } else {
      size_t before = ids.size();
      it->second.for_each([&](uint32_t id) { ids.push_back(id); });
      cost += 1 + ids.size() - before;
    }
    if (cost > budget) {
      if (lazy) roaring_bitmap_repair_after_lazy(out.raw());  // leave it valid for its destructor
      return std::nullopt;
    }
  }
  if (lazy) roaring_bitmap_repair_after_lazy(out.raw());
  sort_ids(ids);
  out.add_many(ids);
  return out;
}

size_t StringDictionary::memory_bytes() const {
  // absl's B-tree nodes target 256 bytes; sorted loads fill them, random
  // inserts leave them about 70% full. 4/3 of the slots is the estimate.
  size_t bytes = sizeof(*this) + map_.size() * sizeof(Map::value_type) * 4 / 3;
  for (const auto& entry : map_) bytes += entry.second.heap_bytes();
  return bytes + staged_.capacity() * sizeof(staged_[0]);
}

}  // namespace quillon
