#include "core/structures/string_dictionary/string_dictionary.h"

#include <algorithm>

namespace quillon {

void StringDictionary::insert(std::string_view bytes, uint32_t id) {
  if (bytes.empty()) return;
  auto it = map_.find(bytes);
  if (it == map_.end()) {
    map_.try_emplace(ShortString(bytes), HybridSet::single(id));
  } else if (!it->second.contains(id)) {
    it->second.add(id);
  } else {
    return;
  }
  ++id_count_;
}

void StringDictionary::remove(std::string_view bytes, uint32_t id) {
  auto it = map_.find(bytes);
  if (it == map_.end() || !it->second.contains(id)) return;
  it->second.remove(id);
  --id_count_;
  if (it->second.is_empty()) map_.erase(it);
}

void StringDictionary::stage(std::string_view bytes, uint32_t id) {
  if (!bytes.empty()) staged_.emplace_back(ShortString(bytes), id);
}

void StringDictionary::flush() {
  if (staged_.empty()) return;
  std::sort(staged_.begin(), staged_.end(), [](const auto& a, const auto& b) {
    std::string_view x = a.first.view(), y = b.first.view();
    int c = x.compare(y);
    return c < 0 || (c == 0 && a.second < b.second);
  });
  // Each distinct string is placed once, with the previous one's successor as
  // the hint: right whenever no older entry sits between the two, and then
  // the insertion costs no descent.
  auto hint = map_.begin();
  for (size_t i = 0; i < staged_.size();) {
    size_t before = map_.size();
    auto it = map_.try_emplace(hint, std::move(staged_[i].first));
    HybridSet& ids = it->second;
    if (map_.size() != before) {
      ids = HybridSet::single(staged_[i].second);
      ++id_count_;
    } else if (!ids.contains(staged_[i].second)) {
      ids.add(staged_[i].second);
      ++id_count_;
    }
    size_t j = i + 1;
    for (; j < staged_.size() && staged_[j].first.view() == it->first.view(); ++j) {
      if (staged_[j].second == staged_[j - 1].second || ids.contains(staged_[j].second)) continue;
      ids.add(staged_[j].second);
      ++id_count_;
    }
    i = j;
    hint = std::next(it);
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
    it = it->second.is_empty() ? map_.erase(it) : std::next(it);
  }
}

void StringDictionary::merge_from(const StringDictionary& other) {
  if (&other == this) return;
  for (const auto& [text, ids] : other.map_) map_[text].merge(HybridSet(ids));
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
      cost += 8 + count / 64;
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
  std::sort(ids.begin(), ids.end());
  out.add_many(ids);
  return out;
}

size_t StringDictionary::memory_bytes() const {
  // absl's B-tree nodes target 256 bytes; sorted loads fill them, random
  // inserts leave them about 70% full. 4/3 of the slots is the estimate.
  size_t bytes = sizeof(*this) + map_.size() * sizeof(Map::value_type) * 4 / 3;
  for (const auto& [text, ids] : map_) {
    if (!text.is_inline()) bytes += 8 + text.size();
    if (const Bitmap* b = ids.bitmap()) bytes += 48 + b->size_in_bytes();
    else if (ids.kind() == HybridSet::Kind::Medium) bytes += sizeof(HybridSet::Array);
  }
  return bytes + staged_.capacity() * sizeof(staged_[0]);
}

}  // namespace quillon
