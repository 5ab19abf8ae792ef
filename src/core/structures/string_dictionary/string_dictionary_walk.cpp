// StringDictionary::walk: the strings in byte order, which for UTF-8 text is
// the order of code points (Python's order of str).
#include <vector>

#include "core/structures/string_dictionary/string_dictionary.h"

namespace quillon {

bool StringDictionary::walk(bool descending, absl::FunctionRef<bool(std::string_view, const IdGroup&)> f) const {
  std::vector<uint32_t> ids;
  auto visit = [&](const Map::value_type& entry) -> bool {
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

}  // namespace quillon
