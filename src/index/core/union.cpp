#include "base/failure.h"
#include "index/core/index.h"

namespace quillon {

void IndexAPI::union_with(const IndexAPI&) { fail("not yet implemented"); }

}  // namespace quillon
