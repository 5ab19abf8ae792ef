#include "core/structures/dense_id_map/dense_id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

namespace quillon {
namespace {

struct ZeroIsEmpty {
  bool operator()(uint32_t v) const { return v == 0; }
};
using Holders = DenseIdMap<uint32_t, ZeroIsEmpty>;

std::map<uint32_t, uint32_t> contents(const Holders& m) {
  std::map<uint32_t, uint32_t> out;
  m.for_each([&](uint32_t id, uint32_t v) { EXPECT_TRUE(out.emplace(id, v).second) << id; });
  return out;
}

// Random inserts, takes and filters against a std::map, over ids drawn from a
// dense range and from a scattered one (so entries land in pages and in the
// hash map, and ids move between the two as pages come and go).
TEST(DenseIdMap, AgreesWithAShadowMap) {
  for (uint32_t spread : {300u, 5'000u, 4'000'000'000u}) {
    std::mt19937 rng(spread);
    Holders m;
    std::map<uint32_t, uint32_t> shadow;
    for (int step = 0; step < 40'000; ++step) {
      const uint32_t id = 1 + rng() % spread;
      switch (rng() % 8) {
        case 0: {
          const uint32_t taken = m.take(id);
          auto it = shadow.find(id);
          ASSERT_EQ(taken, it == shadow.end() ? 0u : it->second);
          if (it != shadow.end()) shadow.erase(it);
          break;
        }
        case 1:
          if (step % 1000 == 0) {
            const uint32_t cut = rng();
            m.erase_if([&](uint32_t, uint32_t& v) { return v < cut / 2; });
            std::erase_if(shadow, [&](const auto& e) { return e.second < cut / 2; });
          }
          break;
        default:
          if (!shadow.contains(id)) {
            const uint32_t v = 1 + rng() % 0xFFFFFFF0u;
            m.insert(id, v);
            shadow[id] = v;
          }
      }
      const uint32_t probe = 1 + rng() % spread;
      const uint32_t* found = m.find(probe);
      auto it = shadow.find(probe);
      ASSERT_EQ(found ? *found : 0u, it == shadow.end() ? 0u : it->second) << probe;
      ASSERT_EQ(m.size(), shadow.size());
    }
    ASSERT_EQ(contents(m), shadow);
    // A reader (the last page kept between lookups) finds what find() finds,
    // over ids in order and out of it.
    Holders::Reader reader(m);
    for (uint32_t id = 1; id < std::min(spread, 20'000u); ++id) ASSERT_EQ(reader.find(id), m.find(id)) << id;
    for (int k = 0; k < 5'000; ++k) {
      const uint32_t id = 1 + rng() % spread;
      ASSERT_EQ(reader.find(id), m.find(id)) << id;
    }
    m.erase_if([](uint32_t, uint32_t&) { return true; });
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.pages(), 0u);
  }
}

TEST(DenseIdMap, DenseIdsCostAboutTheirValuesAndAFewIdsNoPage) {
  Holders few;
  for (uint32_t id : {7u, 900'000u, 3'000'000'000u}) few.insert(id, id);
  EXPECT_EQ(few.pages(), 0u);
  EXPECT_LE(few.memory_bytes(), 160u);

  Holders dense;
  for (uint32_t id = 1; id <= 100'000; ++id) dense.insert(id, id + 1);
  EXPECT_LE(dense.memory_bytes(), 100'000u * 5);  // 4 bytes a value, and the page directory
  for (uint32_t id = 1; id <= 100'000; ++id) ASSERT_EQ(dense.take(id), id + 1);
  dense.shrink_if_sparse();
  EXPECT_EQ(dense.pages(), 0u);
  EXPECT_LE(dense.memory_bytes(), 64u);
}

// A value that owns memory is moved in and out, never copied or leaked.
TEST(DenseIdMap, MovesOwningValues) {
  struct NullIsEmpty {
    bool operator()(const std::unique_ptr<int>& p) const { return p == nullptr; }
  };
  DenseIdMap<std::unique_ptr<int>, NullIsEmpty> m;
  for (int id = 1; id <= 1000; ++id) m.insert(id, std::make_unique<int>(id));
  EXPECT_EQ(*m.take(500), 500);
  EXPECT_EQ(m.take(500), nullptr);
  int kept = 0;
  m.erase_if([&](uint32_t id, std::unique_ptr<int>& p) {
    EXPECT_EQ(*p, static_cast<int>(id));
    return id % 2 == 0;
  });
  m.for_each([&](uint32_t, const std::unique_ptr<int>& p) { kept += *p % 2; });
  EXPECT_EQ(kept, 500);
  EXPECT_EQ(m.size(), 500u);
}

}  // namespace
}  // namespace quillon
