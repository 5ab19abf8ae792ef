#include "core/structures/string_dictionary/id_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace quillon {
namespace {

std::vector<uint32_t> ids_of(const IdSet& s) {
  std::vector<uint32_t> out;
  s.for_each([&](uint32_t id) { out.push_back(id); });
  return out;
}

void expect_holds(const IdSet& s, const std::set<uint32_t>& model) {
  EXPECT_EQ(ids_of(s), std::vector<uint32_t>(model.begin(), model.end()));
  EXPECT_EQ(s.size(), model.size());
  EXPECT_EQ(s.to_bitmap().to_vector(), std::vector<uint32_t>(model.begin(), model.end()));
  for (uint32_t id : model) EXPECT_TRUE(s.contains(id));
}

// Every size class (none, one, a list, a full list, a bitmap) built both by
// adds in random order and at once, then shrunk by removals and a reduction,
// copied, and merged with every other size class.
TEST(IdSet, MatchesModelAcrossForms) {
  std::mt19937 rng(3);
  const std::vector<size_t> sizes = {0, 1, 2, 5, IdSet::kListMax, IdSet::kListMax + 1, 300};
  for (size_t n : sizes) {
    std::set<uint32_t> model;
    while (model.size() < n) model.insert(rng() % 100000);
    std::vector<uint32_t> ascending(model.begin(), model.end()), shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    IdSet added;
    for (uint32_t id : shuffled) EXPECT_TRUE(added.add(id));
    for (uint32_t id : shuffled) EXPECT_FALSE(added.add(id));
    IdSet built = IdSet::of_sorted(ascending);
    expect_holds(added, model);
    expect_holds(built, model);
    EXPECT_EQ(added.bitmap() != nullptr, n > IdSet::kListMax);

    for (size_t m : sizes) {
      std::set<uint32_t> other_model;
      while (other_model.size() < m) other_model.insert(rng() % 100000);
      IdSet merged(built), other = IdSet::of_sorted(std::vector<uint32_t>(other_model.begin(), other_model.end()));
      merged.merge(other);
      merged.merge(merged);
      std::set<uint32_t> both = model;
      both.insert(other_model.begin(), other_model.end());
      expect_holds(merged, both);
      expect_holds(built, model);  // the copy's source is untouched
    }

    Bitmap keep;
    for (uint32_t id : ascending)
      if (id % 3 != 0) keep.add(id);
    std::set<uint32_t> kept;
    for (uint32_t id : model)
      if (id % 3 != 0) kept.insert(id);
    added.retain_in(keep);
    expect_holds(added, kept);
    EXPECT_FALSE(added.remove(100001));
    for (uint32_t id : std::vector<uint32_t>(kept.begin(), kept.end())) {
      EXPECT_TRUE(added.remove(id));
      kept.erase(id);
      if (kept.size() % 7 == 0) expect_holds(added, kept);
    }
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(added.add(5));  // an emptied set of any form takes ids again
    expect_holds(added, {5});
  }
}

}  // namespace
}  // namespace quillon
