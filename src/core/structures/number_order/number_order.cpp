#include "core/structures/number_order/number_order.h"

#include <algorithm>

namespace quillon {

bool NumberOrder::is_whole(OrderedKey key) {
  constexpr OrderedKey kZero = OrderedKey{1} << 75;
  constexpr OrderedKey kAllBits = (OrderedKey{1} << 76) - 1;
  if (key == kZero) return true;
  OrderedKey p = (key >> 75) & 1 ? key : kAllBits ^ key;  // undo the negation of negatives
  auto mantissa = static_cast<uint64_t>(p);
  auto exponent = static_cast<unsigned>(p >> 64) & 0x7ff;
  if (exponent == 0x7ff || exponent < 1023) return false;  // inf/NaN, or |x| < 1
  unsigned e = exponent - 1023;                            // bits before the binary point, minus one
  return e >= 63 || (mantissa << (e + 1)) == 0;
}

NumberOrder::Pair NumberOrder::whole_entry(OrderedKey key, const HybridSet& set) {
  Pair e = key << 33;
  if (set.size() != 1) return e | (Pair{1} << 32);
  set.for_each([&](uint32_t id) { e |= id; });
  return e;
}

void NumberOrder::reset_whole_entry(OrderedKey key, const HybridSet& set) {
  auto it = whole_keys_.lower_bound(key << 33);
  it = whole_keys_.erase(it);  // the entry of `key`: whole_ and whole_keys_ hold the same keys
  whole_keys_.insert(it, whole_entry(key, set));
}

void NumberOrder::insert(OrderedKey key, uint32_t id) {
  if (!is_whole(key)) {
    size_ += fractional_.insert(pack(key, id)).second;
    return;
  }
  auto [it, fresh] = whole_.try_emplace(key);
  if (fresh) {
    it->second = HybridSet::single(id);
    whole_keys_.insert(whole_entry(key, it->second));
  } else if (!it->second.contains(id)) {
    it->second.add(id);
    if (it->second.size() == 2) reset_whole_entry(key, it->second);
  } else {
    return;
  }
  ++size_;
}

void NumberOrder::stage(OrderedKey key, uint32_t id) {
  if (is_whole(key)) {
    insert(key, id);
  } else {
    staged_.push_back(pack(key, id));
  }
}

void NumberOrder::flush() {
  if (staged_.empty()) return;
  std::sort(staged_.begin(), staged_.end());
  auto hint = fractional_.lower_bound(staged_.front());
  for (Pair p : staged_) {
    auto before = fractional_.size();
    hint = std::next(fractional_.insert(hint, p));
    size_ += fractional_.size() - before;
  }
  std::vector<Pair>().swap(staged_);
}

void NumberOrder::remove(OrderedKey key, uint32_t id) {
  if (!is_whole(key)) {
    size_ -= fractional_.erase(pack(key, id));
    return;
  }
  auto it = whole_.find(key);
  if (it == whole_.end() || !it->second.contains(id)) return;
  it->second.remove(id);
  --size_;
  if (it->second.is_empty()) {
    whole_.erase(it);
    whole_keys_.erase(whole_keys_.lower_bound(key << 33));
    // 300,000 distinct ints reassigned to one value kept 24 MiB before.
    shrink_if_sparse(whole_);
  } else if (it->second.size() == 1) {
    reset_whole_entry(key, it->second);
  }
}

void NumberOrder::retain(const Bitmap& keep) {
  retain_sets_in(whole_, keep);
  std::vector<Pair> entries;
  entries.reserve(whole_.size());
  size_ = 0;
  for (const auto& [key, set] : whole_) {
    entries.push_back(whole_entry(key, set));
    size_ += set.size();
  }
  std::sort(entries.begin(), entries.end());
  whole_keys_ = absl::btree_set<Pair>(entries.begin(), entries.end());
  std::vector<Pair> kept;
  for (Pair p : fractional_)
    if (keep.contains(id_of(p))) kept.push_back(p);
  size_ += kept.size();
  fractional_ = absl::btree_set<Pair>(kept.begin(), kept.end());
}

Bitmap NumberOrder::get_eq(OrderedKey key) const {
  if (is_whole(key)) {
    auto it = whole_.find(key);
    return it == whole_.end() ? Bitmap() : it->second.to_bitmap();
  }
  std::vector<uint32_t> ids;  // ascending: pairs of one key are ordered by id
  for (auto it = fractional_.lower_bound(pack(key, 0)); it != fractional_.end() && key_of(*it) == key; ++it)
    ids.push_back(id_of(*it));
  return Bitmap(ids);
}

std::optional<Bitmap> NumberOrder::collect(OrderedKey lo, OrderedKey hi, size_t limit, size_t stretch) const {
  if (lo > hi) return Bitmap();
  stretch = std::max(stretch, limit);
  size_t spent = 0;
  // Whether the walk stops at key `at` of a loop that began with `start`
  // spent, over keys from `lo` to `top` (the range's end or the loop's
  // highest key, whichever is lower). Once a projection fits, the walk is
  // committed and only the stretch bounds it.
  auto stop = [&](size_t start, OrderedKey top, OrderedKey at) {
    if (spent <= limit) return false;
    if (spent > stretch || limit == stretch) return true;
    const OrderedKey walked = at - lo + 1, span = top - lo + 1;  // 77 bits at most: no overflow below
    if (start + static_cast<OrderedKey>(spent - start) * span / walked > stretch) return true;
    limit = stretch;
    return false;
  };
  std::vector<uint32_t> ids;
  ids.reserve(std::min<size_t>(limit, 256));  // one allocation for most narrow walks
  if (!fractional_.empty()) {
    const size_t start = spent;
    const OrderedKey top = std::min(hi, key_of(*fractional_.rbegin()));
    for (auto it = fractional_.lower_bound(pack(lo, 0)); it != fractional_.end() && key_of(*it) <= hi; ++it) {
      ++spent;
      if (stop(start, top, key_of(*it))) return std::nullopt;
      ids.push_back(id_of(*it));
    }
  }
  // Sets of more than kUnitedFrom ids, united whole at the end. A smaller
  // set's ids join the others and are sorted once: uniting many small
  // bitmaps one by one into a growing result merges each into arrays of up
  // to 4,096 ids per chunk, so a range over numbers each held by 16 ids
  // (2,400 of them, 38,000 hits over 1,000,000 ids) cost 15 ms, 400 ns a
  // hit, against 60 ns a hit for distinct numbers.
  // Unless they are few: then uniting them whole is cheaper than copying
  // and sorting their ids (11 sets of 200 ids: 11 us against 15 us).
  std::vector<const Bitmap*> large;
  std::vector<const Bitmap*> small;
  const size_t whole_start = spent;
  const OrderedKey whole_top = whole_keys_.empty() ? lo : std::min(hi, whole_key_of(*whole_keys_.rbegin()));
  for (auto it = whole_keys_.lower_bound(lo << 33); it != whole_keys_.end() && whole_key_of(*it) <= hi; ++it) {
    if (!is_several(*it)) {
      ++spent;
      if (stop(whole_start, whole_top, whole_key_of(*it))) return std::nullopt;
      ids.push_back(id_of(*it));
      continue;
    }
    const HybridSet& set = whole_.find(whole_key_of(*it))->second;
    // A set united whole costs per chunk of ids it spans, not per id.
    const size_t size = set.size();
    spent += kProbeCost + (size > kUnitedFrom ? size / kUnitedIdsPerUnit : size);
    if (stop(whole_start, whole_top, whole_key_of(*it))) return std::nullopt;
    if (const Bitmap* b = set.bitmap(); b && size > kUnitedFrom) {
      large.push_back(b);
    } else if (b) {
      small.push_back(b);
    } else {
      set.for_each([&](uint32_t id) { ids.push_back(id); });
    }
  }
  if (small.size() <= kFewSets) {
    large.insert(large.end(), small.begin(), small.end());
  } else {
    for (const Bitmap* b : small) {
      const size_t at = ids.size();
      ids.resize(at + b->cardinality());
      roaring_bitmap_to_uint32_array(b->raw(), ids.data() + at);
    }
  }
  sort_ids(ids);
  Bitmap out(ids);
  for (const Bitmap* b : large) out |= *b;
  return out;
}

size_t NumberOrder::memory_bytes() const {
  // absl's B-tree nodes target 256 bytes; sorted loads fill them, random
  // inserts leave them about 70% full. 4/3 of the slots is the estimate.
  size_t bytes = (whole_keys_.size() + fractional_.size()) * sizeof(Pair) * 4 / 3;
  bytes += whole_.capacity() * (sizeof(decltype(whole_)::value_type) + 1);
  for (const auto& [key, ids] : whole_) bytes += ids.heap_bytes();
  return bytes + staged_.capacity() * sizeof(Pair);
}

}  // namespace quillon
