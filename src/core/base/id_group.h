// IdGroup: the ids holding one value in an ordered walk of a value structure
// (NumberOrder::walk, StringDictionary::walk): ascending, as a span of ids
// or, for a large set, the set's own bitmap (which the walker may intersect
// or count against a selection instead of testing id by id).
#pragma once

#include <cstdint>
#include <span>

#include "core/base/bitmap.h"

namespace quillon {

struct IdGroup {
  std::span<const uint32_t> ids;   // ascending; empty when `bitmap` is set
  const Bitmap* bitmap = nullptr;  // the group's ids, when held as a bitmap
};

}  // namespace quillon
