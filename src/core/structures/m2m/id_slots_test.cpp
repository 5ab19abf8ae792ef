#include "core/structures/m2m/id_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quillon {
namespace {

// Compares every way of reading the map with the model: get() of each held id
// and of ids beside them, for_each, size, and a Reader walking the held ids
// and their neighbours in ascending order, one by one and in batches.
void expect_matches(const IdSlots& slots, const std::map<uint32_t, uint32_t>& model) {
  ASSERT_EQ(slots.size(), model.size());
  std::map<uint32_t, uint32_t> seen;
  slots.for_each([&](uint32_t id, uint32_t value) { ASSERT_TRUE(seen.emplace(id, value).second) << id; });
  ASSERT_EQ(seen, model);
  std::vector<uint32_t> probes;
  for (const auto& [id, value] : model) {
    probes.push_back(id);
    if (id > 0) probes.push_back(id - 1);
    if (id < UINT32_MAX) probes.push_back(id + 1);
  }
  probes.push_back(0);
  probes.push_back(UINT32_MAX);
  std::sort(probes.begin(), probes.end());
  probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
  auto want = [&](uint32_t id) {
    auto it = model.find(id);
    return it == model.end() ? 0u : it->second;
  };
  IdSlots::Reader one_by_one(slots);
  for (uint32_t id : probes) {
    ASSERT_EQ(slots.get(id), want(id)) << id;
    ASSERT_EQ(one_by_one.get(id), want(id)) << id;
  }
  IdSlots::Reader batched(slots);
  std::vector<uint32_t> got(probes.size());
  for (size_t i = 0; i < probes.size(); i += 100)
    batched.get_many(probes.data() + i, std::min<size_t>(100, probes.size() - i), got.data() + i);
  for (size_t i = 0; i < probes.size(); ++i) ASSERT_EQ(got[i], want(probes[i])) << probes[i];
}

// Random sets, overwrites and erases against a std::map, for ids spread in
// the ways a relation's ids are: dense runs (extents made, grown at either
// end up to each other, then emptied below an eighth and given back), runs with holes, clusters far apart, and scattered ids (the loose
// table growing, shrinking and going back inline). Everything erased, the
// map owns no heap block.
TEST(IdSlots, MatchesMapModelForEveryIdSpread) {
  struct Case {
    std::string name;
    std::function<uint32_t(std::mt19937&)> id;
  };
  const std::vector<Case> cases = {
      {"dense run", [](std::mt19937& rng) { return 5000 + rng() % 20000; }},
      {"dense run at the top", [](std::mt19937& rng) { return UINT32_MAX - rng() % 6000; }},
      {"one id in three", [](std::mt19937& rng) { return 3 * (rng() % 10000); }},
      {"clusters", [](std::mt19937& rng) { return (rng() % 4) * 50'000'000u + rng() % 3000; }},
      {"scattered", [](std::mt19937& rng) { return static_cast<uint32_t>(rng()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(17);
    IdSlots slots;
    std::map<uint32_t, uint32_t> model;
    for (int round = 0; round < 6; ++round) {
      // Grow (mostly sets), then shrink (mostly erases), checking after each.
      const bool growing = round % 2 == 0;
      for (int step = 0; step < 12000; ++step) {
        const uint32_t id = c.id(rng);
        if ((rng() % 4 != 0) == growing) {
          const uint32_t value = 1 + rng() % UINT32_MAX;
          slots.set(id, value);
          model[id] = value;
        } else {
          slots.erase(id);
          model.erase(id);
        }
      }
      expect_matches(slots, model);
    }
    for (const auto& [id, value] : model) slots.erase(id);
    model.clear();
    expect_matches(slots, model);
    EXPECT_EQ(slots.memory_bytes(), 0u);
  }
}

// Ids set in ascending order (a load) end in one extent each run, at about 4
// bytes an id, and a lone entry owns no heap block.
TEST(IdSlots, DenseIdsCostTheirValuesAndOneEntryNothing) {
  IdSlots one;
  one.set(123456789, 7);
  EXPECT_EQ(one.memory_bytes(), 0u);
  EXPECT_EQ(one.get(123456789), 7u);

  IdSlots dense;
  for (uint32_t id = 1'000'000; id < 1'500'000; ++id) dense.set(id, id);
  EXPECT_LE(dense.memory_bytes(), 500'000u * 4 * 9 / 8 + 8192);
  for (uint32_t id = 1'000'000; id < 1'500'000; id += 977) ASSERT_EQ(dense.get(id), id);

  IdSlots moved = std::move(dense);
  EXPECT_EQ(moved.size(), 500'000u);
  EXPECT_EQ(dense.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(dense.memory_bytes(), 0u);
}

}  // namespace
}  // namespace quillon
