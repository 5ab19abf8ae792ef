/*
 * Checks reuse, concurrent frees and exhaustion of the process-wide id allocator. Its state
 * outlives each test, so every test first calls set_counter_for_test, which also empties the
 * freed-id stack; the exact ids expected depend on that.
 */
#include "core/id_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/base/failure.h"

namespace quillon {
namespace {

TEST(IdAlloc, FreedIdsComeBackLastInFirstOut) {
  testing::set_counter_for_test(1);
  EXPECT_EQ(allocate_id(), 1u);
  uint32_t a = allocate_id(), b = allocate_id(), c = allocate_id();
  EXPECT_EQ(b, a + 1);
  free_id(b);
  free_id(c);
  EXPECT_EQ(allocate_id(), c);
  EXPECT_EQ(allocate_id(), b);
  // Here a, b and c are 2, 3 and 4; with the stack empty again, the counter gives 5.
  EXPECT_EQ(allocate_id(), c + 1);
}

TEST(IdAlloc, ConcurrentFreesLoseNothing) {
  testing::set_counter_for_test(1);
  constexpr int kThreads = 8, kPer = 1000;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  for (auto& v : ids)
    for (int i = 0; i < kPer; ++i) v.push_back(allocate_id());
  std::vector<std::thread> threads;
  for (auto& v : ids)
    threads.emplace_back([&v] {
      for (uint32_t id : v) free_id(id);
    });
  for (auto& t : threads) t.join();
  std::vector<uint32_t> again;
  for (int i = 0; i < kThreads * kPer; ++i) again.push_back(allocate_id());
  std::sort(again.begin(), again.end());
  // In sorted order a lost id would show as a gap in 1 to 8000, a doubled one as a repeat.
  for (int i = 0; i < kThreads * kPer; ++i) EXPECT_EQ(again[i], static_cast<uint32_t>(i + 1));
  EXPECT_EQ(allocate_id(), static_cast<uint32_t>(kThreads * kPer + 1));  // no id lost or doubled
}

TEST(IdAlloc, ExhaustionFailsInsteadOfWrapping) {
  testing::set_counter_for_test(0xffffffffULL);
  // Handing out the last 32-bit id moves the 64-bit counter to 2^32, where allocation fails.
  EXPECT_EQ(allocate_id(), 0xffffffffu);
  EXPECT_THROW(allocate_id(), InternalFailure);
  free_id(7);
  EXPECT_EQ(allocate_id(), 7u);  // freed ids are still served
  testing::set_counter_for_test(1);
}

}  // namespace
}  // namespace quillon
