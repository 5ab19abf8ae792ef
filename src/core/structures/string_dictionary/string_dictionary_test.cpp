#include "core/structures/string_dictionary/string_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;
using Model = std::map<uint32_t, std::string>;  // id -> its string

Ids ids_of(const Bitmap& b) {
  Ids out;
  b.for_each([&](uint32_t id) { out.push_back(id); });
  return out;
}

Ids model_ids(const Model& m, const std::string& s, bool prefix) {
  Ids out;
  for (const auto& [id, text] : m)
    if (!text.empty() && (prefix ? text.starts_with(s) : text == s)) out.push_back(id);
  return out;
}

// Strings with shared prefixes, repeats, bytes above 0x7f (UTF-8 lead and
// continuation bytes, which must order after ASCII) and texts over 23 bytes.
std::string random_string(std::mt19937& rng) {
  static const std::vector<std::string> stems = {"a", "ab", "abc", "b", "\xc3\xa9", "\xff", "lib", "libreoffice-l10n-"};
  std::string s = stems[rng() % stems.size()];
  size_t extra = rng() % 4 == 0 ? 20 : rng() % 4;
  for (size_t i = 0; i < extra; ++i) s += "ab\x7f\x80\xc3"[rng() % 5];
  return s;
}

void expect_same(const StringDictionary& d, const Model& m, std::mt19937& rng) {
  EXPECT_EQ(d.id_count(), static_cast<size_t>(std::count_if(m.begin(), m.end(), [](const auto& e) { return !e.second.empty(); })));
  std::vector<std::string> needles = {"", "a", "ab", "abc", "\xc3", "\xc3\xa9", "\xff", "lib", "libreoffice-l10n-", "zz"};
  for (int i = 0; i < 20; ++i) needles.push_back(random_string(rng));
  for (const std::string& s : needles) {
    if (!s.empty()) EXPECT_EQ(ids_of(d.exact_ids(s)), model_ids(m, s, false)) << "exact " << s;
    auto all = d.prefix_ids(s, SIZE_MAX);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(ids_of(*all), model_ids(m, s, true)) << "prefix " << s;
    // A small budget either answers in full or gives up; never a part.
    if (auto some = d.prefix_ids(s, 8)) EXPECT_EQ(ids_of(*some), model_ids(m, s, true)) << "prefix " << s;
  }
}

// Inserts, staged loads, removals, reassignments and reductions in turn,
// each checked against the model; ids per string cross the small-set and
// bitmap forms in both directions.
TEST(StringDictionary, MatchesModelThroughEveryWrite) {
  std::mt19937 rng(7);
  StringDictionary d;
  Model m;
  uint32_t next = 0;
  for (int round = 0; round < 30; ++round) {
    switch (round % 4) {
      case 0:
        for (int i = 0; i < 50; ++i) {
          std::string s = random_string(rng);
          d.insert(s, next);
          m[next++] = s;
        }
        break;
      case 1:
        for (int i = 0; i < 200; ++i) {
          std::string s = random_string(rng);
          d.stage(s, next);
          m[next++] = s;
        }
        d.flush();
        break;
      case 2:
        for (auto it = m.begin(); it != m.end();) {  // remove a third, reassign a third
          int what = rng() % 3;
          if (what == 2) {
            ++it;
            continue;
          }
          d.remove(it->second, it->first);
          if (what == 0) {
            it = m.erase(it);
          } else {
            it->second = random_string(rng);
            d.insert(it->second, it->first);
            ++it;
          }
        }
        break;
      case 3: {
        Bitmap keep;
        for (const auto& [id, text] : m)
          if (rng() % 4 != 0) keep.add(id);
        keep.add(next + 100);  // ids the dictionary never held
        d.retain(keep);
        std::erase_if(m, [&](const auto& e) { return !keep.contains(e.first); });
        break;
      }
    }
    expect_same(d, m, rng);
  }
  std::set<std::string> distinct;
  for (const auto& [id, text] : m) distinct.insert(text);
  EXPECT_EQ(d.size(), distinct.size());  // no empty entry outlives its last id
}

TEST(StringDictionary, RemoveOfAbsentStringOrIdAndEmptyString) {
  StringDictionary d;
  d.insert("", 1);
  d.stage("", 2);
  d.flush();
  EXPECT_TRUE(d.is_empty());
  d.insert("x", 3);
  d.remove("y", 3);
  d.remove("x", 4);
  EXPECT_EQ(ids_of(d.exact_ids("x")), Ids{3});
  d.remove("x", 3);
  EXPECT_TRUE(d.is_empty());
}

TEST(StringDictionary, StagedPairsJoinExistingEntriesAndStayHiddenUntilFlush) {
  StringDictionary d;
  for (uint32_t id = 0; id < 10; ++id) d.insert(id % 2 ? "m" : "k", id);
  for (uint32_t id = 10; id < 20; ++id) d.stage(id % 2 ? "m" : "a", id);
  EXPECT_EQ(d.size(), 2u);
  EXPECT_FALSE(d.is_empty());
  d.flush();
  EXPECT_EQ(ids_of(d.exact_ids("m")), (Ids{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
  EXPECT_EQ(ids_of(d.exact_ids("a")), (Ids{10, 12, 14, 16, 18}));
  EXPECT_EQ(ids_of(*d.prefix_ids("", SIZE_MAX)).size(), 20u);
}

TEST(StringDictionary, BudgetCountsEntriesAndIds) {
  StringDictionary d;
  for (uint32_t id = 0; id < 100; ++id) d.insert("p" + std::to_string(id), id);
  EXPECT_FALSE(d.prefix_ids("p", 50).has_value());
  EXPECT_EQ(d.prefix_ids("p", 200)->cardinality(), 100u);
  EXPECT_EQ(d.prefix_ids("p5", 50)->cardinality(), 11u);  // p5, p50..p59
  // One value held by many ids is one bitmap OR, not one unit per id.
  for (uint32_t id = 1000; id < 11000; ++id) d.insert("q", id);  // a bitmap, not a list
  EXPECT_EQ(d.prefix_ids("q", 1000)->cardinality(), 10000u);
  EXPECT_FALSE(d.prefix_ids("q", 500).has_value());
}

// Ids gathered by a long walk are sorted by digits: ids over the whole 32-bit
// range, in an order unrelated to the text.
TEST(StringDictionary, LongWalkSortsIdsOfAnyMagnitude) {
  std::mt19937 rng(11);
  StringDictionary d;
  std::set<uint32_t> model;
  for (int i = 0; i < 3000; ++i) {
    uint32_t id = rng() >> (rng() % 32);
    d.insert("w" + std::to_string(rng()), id);
    model.insert(id);
  }
  EXPECT_EQ(ids_of(*d.prefix_ids("w", SIZE_MAX)), Ids(model.begin(), model.end()));
}

TEST(StringDictionary, MergeFromAddsEveryPair) {
  StringDictionary a, b;
  a.insert("x", 1);
  a.insert("y", 2);
  for (uint32_t id = 3; id < 9; ++id) b.insert(id % 2 ? "x" : "z", id);
  a.merge_from(b);
  a.merge_from(a);
  EXPECT_EQ(ids_of(a.exact_ids("x")), (Ids{1, 3, 5, 7}));
  EXPECT_EQ(ids_of(a.exact_ids("z")), (Ids{4, 6, 8}));
  EXPECT_EQ(ids_of(b.exact_ids("x")), (Ids{3, 5, 7}));
}

// The walk gives every string once in byte order (code-point order for
// UTF-8), each string's ids ascending in both directions, whatever the form
// of its set (one id, a list, a bitmap); it stops when told to.
TEST(StringDictionary, WalkGivesEachStringInOrderWithAscendingIds) {
  StringDictionary d;
  std::map<std::string, std::set<uint32_t>> model;
  const std::string texts[] = {"b", "a", "ab", "\xc3\xa9", "e\xcc\x81", "\xf0\x9f\x98\x80", std::string(40, 'a'), "z"};
  for (uint32_t id = 0; id < 2000; ++id) {
    const std::string& t = id < 1000 ? texts[(id * 7) % 8] : texts[id % 3 == 0 ? 7 : 1];
    d.insert(t, id);
    model[t].insert(id);
  }
  for (bool descending : {false, true}) {
    std::vector<std::pair<std::string, Ids>> got;
    EXPECT_TRUE(d.walk(descending, [&](std::string_view text, const IdGroup& g) {
      got.emplace_back(std::string(text), g.bitmap ? ids_of(*g.bitmap) : Ids(g.ids.begin(), g.ids.end()));
      return true;
    }));
    std::vector<std::pair<std::string, Ids>> want;
    for (const auto& [t, ids] : model) want.emplace_back(t, Ids(ids.begin(), ids.end()));
    if (descending) std::reverse(want.begin(), want.end());
    ASSERT_EQ(got, want);
  }
  size_t calls = 0;
  EXPECT_FALSE(d.walk(false, [&](std::string_view, const IdGroup&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

// Ranges against a model: every pair of bounds from a small alphabet, each
// end included, excluded or absent.
TEST(StringDictionary, RangeIdsMatchTheModel) {
  StringDictionary d;
  Model m;
  const std::string texts[] = {"a", "ab", "b", "ba", "\xc3\xa9", "z"};
  for (uint32_t id = 0; id < 600; ++id) {
    const std::string& t = texts[(id * 5 + id / 7) % 6];
    d.insert(t, id);
    m[id] = t;
  }
  const std::string bounds[] = {"", "a", "aa", "ab", "b", "c", "\xc3\xa9", "zz"};
  for (const std::string& lo : bounds) {
    for (const std::string& hi : bounds) {
      for (int mode = 0; mode < 9; ++mode) {
        const TextBound lower{lo, mode % 3 == 0, mode % 3 != 2};
        const TextBound upper{hi, mode / 3 == 0, mode / 3 != 2};
        Ids want;
        for (const auto& [id, t] : m) {
          const bool above = !lower.present || t > lo || (lower.inclusive && t == lo);
          const bool below = !upper.present || t < hi || (upper.inclusive && t == hi);
          if (above && below) want.push_back(id);
        }
        ASSERT_EQ(ids_of(d.range_ids(lower, upper)), want) << lo << " " << hi << " " << mode;
      }
    }
  }
}

}  // namespace
}  // namespace quillon
