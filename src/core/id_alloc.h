// Process-wide object ids. Ids are positions in every engine's item table and
// the members of every id set, so they stay dense: freed ids are handed out
// again, last freed first, before the counter makes a new one. Id 0 is never
// handed out. Safe from any thread, with or without the GIL.
#pragma once

#include <cstdint>
#include <span>

namespace quillon {

// The next id: the most recently freed one, else a new one from the counter.
// Throws InternalFailure when the counter would pass 2^32 - 1 with no id free
// (wrapping would hand out 0 or a live id a second time).
uint32_t allocate_id();

// Fills `out` with ids as allocate_id would, under one lock acquisition.
void allocate_ids(std::span<uint32_t> out);

// Returns an id the caller owns and will not use again.
void free_id(uint32_t id);

namespace testing {
// Sets the never-used counter; tests only (exercises exhaustion).
void set_counter_for_test(uint64_t next);
}  // namespace testing

}  // namespace quillon
