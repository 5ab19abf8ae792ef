// The one exception type of the engine. Core code throws it with the failure
// text; every Python entry point catches it and raises the module's
// internal-failure exception (a direct subclass of BaseException).
#pragma once

#include <stdexcept>
#include <string>

namespace quillon {

class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws InternalFailure(message). Cold: kept out of line so callers stay small.
[[noreturn, gnu::noinline, gnu::cold]] void fail(const std::string& message);

// Message used when a lock is found poisoned and the caller gave no text.
inline constexpr const char* kPoisonedLock = "lock poisoned by an earlier failure";

}  // namespace quillon
