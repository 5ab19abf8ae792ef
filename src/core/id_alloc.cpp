#include "core/id_alloc.h"

#include <atomic>
#include <limits>
#include <vector>

#include "core/base/failure.h"
#include "core/base/sync.h"

namespace quillon {

namespace {

// Next never-used id. 64 bits wide so that exhaustion is seen instead of a
// silent wrap to 0; ids themselves are 32 bits.
std::atomic<uint64_t> GLOBAL_ID_COUNTER{1};

// Freed ids, used as a stack, behind a leaf lock (engine code frees ids
// under its own locks). Leaked on purpose: ids may be freed by objects
// destroyed during process exit, after static destructors would have run.
Mutex<std::vector<uint32_t>, WordLock>& FREE_IDS() {
  static auto* free_ids = new Mutex<std::vector<uint32_t>, WordLock>(LockSpec{LockRank::kIdAllocator, "free ids"});
  return *free_ids;
}

}  // namespace

uint32_t allocate_id() {
  uint64_t next;
  {
    auto free_ids = FREE_IDS().lock();
    if (!free_ids->empty()) {
      uint32_t id = free_ids->back();
      free_ids->pop_back();
      return id;
    }
    next = GLOBAL_ID_COUNTER.load(std::memory_order_relaxed);
    if (next <= std::numeric_limits<uint32_t>::max()) {
      GLOBAL_ID_COUNTER.store(next + 1, std::memory_order_relaxed);
      return static_cast<uint32_t>(next);
    }
  }
  // Thrown outside the guard: exhaustion corrupts nothing, so the allocator
  // must stay usable for ids freed later.
  fail("object ids exhausted");
}

void allocate_ids(std::span<uint32_t> out) {
  size_t filled = 0;
  {
    auto free_ids = FREE_IDS().lock();
    while (filled < out.size() && !free_ids->empty()) {
      out[filled++] = free_ids->back();
      free_ids->pop_back();
    }
    uint64_t next = GLOBAL_ID_COUNTER.load(std::memory_order_relaxed);
    size_t wanted = out.size() - filled;
    if (next + wanted <= uint64_t{std::numeric_limits<uint32_t>::max()} + 1) {
      for (; filled < out.size(); ++filled) out[filled] = static_cast<uint32_t>(next++);
      GLOBAL_ID_COUNTER.store(next, std::memory_order_relaxed);
      return;
    }
    // Not enough ids: give back what was taken before failing.
    for (size_t i = 0; i < filled; ++i) free_ids->push_back(out[filled - 1 - i]);
  }
  fail("object ids exhausted");
}

void free_id(uint32_t id) { FREE_IDS().lock()->push_back(id); }

namespace testing {
void set_counter_for_test(uint64_t next) {
  auto free_ids = FREE_IDS().lock();
  free_ids->clear();
  GLOBAL_ID_COUNTER.store(next);
}
}  // namespace testing

}  // namespace quillon
