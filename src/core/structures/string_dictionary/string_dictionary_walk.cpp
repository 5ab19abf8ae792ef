// StringDictionary::walk and ::range_ids: the strings in byte order, which for
// UTF-8 text is the order of code points (Python's order of str).
#include "core/structures/string_dictionary/string_dictionary.h"

#include <vector>

#include "core/base/id_gather.h"

namespace quillon {

// Returns false as soon as f does, true once the entries run out. A set held as a bitmap is lent
// by pointer; other forms are copied into one vector reused for each string, so the group's ids
// hold only during that call of f.
template <typename Order>
bool SortedStrings<Order>::walk(bool descending, absl::FunctionRef<bool(std::string_view, const IdGroup&)> f) const {
  std::vector<uint32_t> ids;
  auto visit = [&](const typename Map::value_type& entry) -> bool {
    if (const Bitmap* b = entry.second.bitmap()) return f(entry.first.view(), IdGroup{{}, b});
    ids.clear();
    entry.second.for_each([&](uint32_t id) { ids.push_back(id); });
    return f(entry.first.view(), IdGroup{ids, nullptr});
  };
  if (descending) {
    for (auto it = map_.rbegin(); it != map_.rend(); ++it)
      if (!visit(*it)) return false;
  } else {
    for (const auto& entry : map_)
      if (!visit(entry)) return false;
  }
  return true;
}

template <typename Order>
Bitmap SortedStrings<Order>::range_ids(const TextBound& lower, const TextBound& upper) const {
  // With "a", "ab" and "b" held and a lower text of "ab", lower_bound starts at "ab" and
  // upper_bound at "b".
  auto it = !lower.present   ? map_.begin()
            : lower.inclusive ? map_.lower_bound(lower.text)
                              : map_.upper_bound(lower.text);
  IdGather gather;
  for (; it != map_.end(); ++it) {
    if (upper.present) {
      // When the lower bound lies above the upper one, the first entry already breaks here and the
      // result is empty.
      const int c = Order::compare(it->first.view(), upper.text);
      if (c > 0 || (c == 0 && !upper.inclusive)) break;
    }
    gather.add(it->second);
  }
  return gather.take();
}

// The template bodies live in this source file, so another order would need its own
// instantiations.
template bool SortedStrings<ByteOrder>::walk(bool, absl::FunctionRef<bool(std::string_view, const IdGroup&)>) const;
template Bitmap SortedStrings<ByteOrder>::range_ids(const TextBound&, const TextBound&) const;

}  // namespace quillon
