// The check of the lock order (core/base/lock_rank.h), in builds without
// NDEBUG. Each thread keeps the ranked locks it holds as a list of records,
// one inside each live guard (no allocation); a blocking acquisition that
// breaks the order prints both locks and aborts the process. With NDEBUG
// every type here is empty and every call does nothing: the locks and guards
// of sync.h are then exactly as large and as fast as without the check.
#pragma once

#include <cstdint>

#include "core/base/lock_rank.h"

namespace quillon::lock_order {

#ifndef NDEBUG

// A lock's place in the order, kept in the lock.
struct Tag {
  explicit Tag(const LockSpec& spec);

  LockSpec spec;
  uint32_t level;  // the rank, plus depth * kEngineSpan for an engine's locks
  bool leaf;
};

// Before blocking on `lock`: aborts, naming both locks, when this thread
// holds a leaf, holds a lock ranked above `tag`, or holds `lock` itself.
void check_blocking(const Tag& tag, const void* lock);

// The record of one held lock, inside its guard. Moving the guard moves the
// record to the new guard's place; destroying it takes the record off this
// thread's list, wherever it is (guards may be released out of order). A
// guard stays on the thread that took it, as its mutex requires anyway.
class Held {
 public:
  Held() = default;
  Held(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  ~Held();

  // The lock is now held (blocking or tried): the record goes on top of this
  // thread's list. Aborts if a leaf is on top.
  void acquired(const Tag& tag, const void* lock);

 private:
  friend void check_blocking(const Tag& tag, const void* lock);
  // The higher of `below` (the highest under h) and h; a tie goes to h.
  static Held* higher(Held* below, Held* h);

  const Tag* tag_ = nullptr;  // null: not on a list (moved from)
  const void* lock_ = nullptr;
  Held* below_ = nullptr;
  Held* above_ = nullptr;
  // The non-leaf record of highest level at or below this one (this one
  // when it ties), or null: what a blocking acquisition is checked against.
  Held* highest_ = nullptr;
};

#else

struct Tag {
  constexpr explicit Tag(const LockSpec&) {}
};

inline void check_blocking(const Tag&, const void*) {}

struct Held {
  void acquired(const Tag&, const void*) {}
};

#endif

}  // namespace quillon::lock_order
