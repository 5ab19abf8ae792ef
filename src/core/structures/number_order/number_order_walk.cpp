// NumberOrder::walk: the keys in order, one group of ids per key: a
// number's pairs copied out (at most kMaxPairs ids, possibly across two
// blocks), a set's array or bitmap handed over as it is.
#include <algorithm>
#include <vector>

#include "core/structures/number_order/number_order.h"

namespace quillon {

bool NumberOrder::walk(bool descending, absl::FunctionRef<bool(OrderedKey, const IdGroup&)> f) const {
  std::vector<uint32_t> ids;  // the current number's pairs
  auto set_group = [&](Entry e) -> bool {
    if (kind_of(e) == kArray) return f(key_of(e), IdGroup{array_ids(array_of(e)), nullptr});
    return f(key_of(e), IdGroup{{}, bitmap_of(e)});
  };
  if (!descending) {
    for (Pos p{0, 0}; p.b < blocks_.size();) {
      const Entry e = blocks_[p.b].data[p.i];
      next(p);
      if (kind_of(e) != kPair) {
        if (!set_group(e)) return false;
        continue;
      }
      // Pairs of one key are ordered by id.
      const OrderedKey key = key_of(e);
      ids.assign(1, id_of(e));
      for (; p.b < blocks_.size() && key_of(blocks_[p.b].data[p.i]) == key; next(p))
        ids.push_back(id_of(blocks_[p.b].data[p.i]));
      if (!f(key, IdGroup{ids, nullptr})) return false;
    }
    return true;
  }
  // Backwards: (b, i) is one past the next entry to read.
  size_t b = blocks_.size();
  uint32_t i = 0;
  auto step_back = [&]() -> bool {
    while (i == 0) {
      if (b == 0) return false;
      i = blocks_[--b].size;
    }
    --i;
    return true;
  };
  if (!step_back()) return true;
  for (;;) {
    const Entry e = blocks_[b].data[i];
    if (kind_of(e) != kPair) {
      if (!set_group(e)) return false;
      if (!step_back()) return true;
      continue;
    }
    // Walked backwards, the pairs of one key come by descending id.
    const OrderedKey key = key_of(e);
    ids.assign(1, id_of(e));
    bool more;
    while ((more = step_back()) && key_of(blocks_[b].data[i]) == key) ids.push_back(id_of(blocks_[b].data[i]));
    std::reverse(ids.begin(), ids.end());
    if (!f(key, IdGroup{ids, nullptr})) return false;
    if (!more) return true;
  }
}

}  // namespace quillon
