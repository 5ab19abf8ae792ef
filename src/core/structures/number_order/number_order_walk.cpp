// NumberOrder::walk: the keys in order, merging the two stores. A key is
// either whole or fractional (is_whole depends on the key alone), so the two
// stores never share a key and each group comes from one of them.
#include <algorithm>
#include <vector>

#include "core/structures/number_order/number_order.h"

namespace quillon {

bool NumberOrder::walk(bool descending, absl::FunctionRef<bool(OrderedKey, const IdGroup&)> f) const {
  std::vector<uint32_t> ids;  // the current group's ids, when copied out
  // The group of a whole-number entry: its one id, its small set copied, or
  // its bitmap.
  auto whole_group = [&](Pair entry) -> bool {
    const OrderedKey key = whole_key_of(entry);
    if (!is_several(entry)) {
      const uint32_t id = id_of(entry);
      return f(key, IdGroup{std::span<const uint32_t>(&id, 1), nullptr});
    }
    const HybridSet& set = whole_.find(key)->second;
    if (const Bitmap* b = set.bitmap()) return f(key, IdGroup{{}, b});
    ids.clear();
    set.for_each([&](uint32_t id) { ids.push_back(id); });
    return f(key, IdGroup{ids, nullptr});
  };
  if (!descending) {
    auto fi = fractional_.begin();
    auto wi = whole_keys_.begin();
    while (fi != fractional_.end() || wi != whole_keys_.end()) {
      if (wi != whole_keys_.end() && (fi == fractional_.end() || whole_key_of(*wi) < key_of(*fi))) {
        if (!whole_group(*wi++)) return false;
        continue;
      }
      // Pairs of one key are ordered by id.
      const OrderedKey key = key_of(*fi);
      ids.clear();
      for (; fi != fractional_.end() && key_of(*fi) == key; ++fi) ids.push_back(id_of(*fi));
      if (!f(key, IdGroup{ids, nullptr})) return false;
    }
    return true;
  }
  auto fi = fractional_.rbegin();
  auto wi = whole_keys_.rbegin();
  while (fi != fractional_.rend() || wi != whole_keys_.rend()) {
    if (wi != whole_keys_.rend() && (fi == fractional_.rend() || whole_key_of(*wi) > key_of(*fi))) {
      if (!whole_group(*wi++)) return false;
      continue;
    }
    // Walked backwards, the pairs of one key come by descending id.
    const OrderedKey key = key_of(*fi);
    ids.clear();
    for (; fi != fractional_.rend() && key_of(*fi) == key; ++fi) ids.push_back(id_of(*fi));
    std::reverse(ids.begin(), ids.end());
    if (!f(key, IdGroup{ids, nullptr})) return false;
  }
  return true;
}

}  // namespace quillon
