/*
 * Checks HybridHashmap's contents, order and ownership. Values are shared_ptrs, so a weak_ptr can
 * tell when the map destroys one, and keys_of lists keys in for_each order, which is insertion
 * order only while the map is inline.
 */
#include "core/hybrid_hashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace quillon {
namespace {

using Map = HybridHashmap<uint32_t, std::shared_ptr<int>>;

std::vector<uint32_t> keys_of(const Map& m) {
  std::vector<uint32_t> out;
  m.for_each([&](uint32_t k, const auto&) { out.push_back(k); });
  return out;
}

TEST(HybridHashmap, EightNamesStayInlineNinthConverts) {
  Map m;
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(keys_of(m).empty());
  // Replacing a key takes no new slot, so 24 inserts leave 8 entries, with 20 + k under key k.
  for (int round = 0; round < 3; ++round)
    for (uint32_t k = 0; k < 8; ++k) m.insert(k, std::make_shared<int>(round * 10 + k));
  EXPECT_TRUE(m.is_inline());
  EXPECT_EQ(m.size(), 8u);
  m.insert(8, std::make_shared<int>(99));
  EXPECT_FALSE(m.is_inline());
  EXPECT_EQ(m.size(), 9u);
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(*m.get(k)[0], static_cast<int>(20 + k));
  EXPECT_EQ(*m.get(8)[0], 99);
  EXPECT_EQ(m.get(9), nullptr);
}

TEST(HybridHashmap, ReplacingKeepsPositionAndDestroysOldValue) {
  Map m;
  auto old_value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = old_value;
  // Moved in, so the map holds the only strong reference and replacing key 5 must expire watch.
  m.insert(5, std::move(old_value));
  m.insert(2, std::make_shared<int>(2));
  m.insert(5, std::make_shared<int>(3));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(keys_of(m), (std::vector<uint32_t>{5, 2}));
  EXPECT_EQ(*m.get(5)[0], 3);
}

TEST(HybridHashmap, DestructionReleasesEveryValue) {
  std::vector<std::weak_ptr<int>> watches;
  {
    Map small, big;
    for (uint32_t k = 0; k < 12; ++k) {
      auto v = std::make_shared<int>(k);
      watches.push_back(v);
      (k < 4 ? small : big).insert(k, std::move(v));
    }
  }
  // A value whose destructor was skipped would still be alive here.
  for (auto& w : watches) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace quillon
