/*
 * Turns a failure text into a thrown InternalFailure for core code.
 */
#include "core/base/failure.h"

namespace quillon {

void fail(const std::string& message) { throw InternalFailure(message); }

}  // namespace quillon
