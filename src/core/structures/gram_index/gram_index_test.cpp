#include "core/structures/gram_index/gram_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;
using Model = std::map<uint32_t, std::string>;  // id -> its text

Ids ids_of(const Bitmap& b) {
  Ids out;
  b.for_each([&](uint32_t id) { out.push_back(id); });
  return out;
}

enum class Op { kContains, kPrefix, kSuffix };

Ids model_ids(const Model& m, const std::string& needle, Op op) {
  Ids out;
  for (const auto& [id, text] : m) {
    bool hit = op == Op::kContains ? text.find(needle) != std::string::npos
               : op == Op::kPrefix ? text.starts_with(needle)
                                   : text.ends_with(needle);
    if (hit) out.push_back(id);
  }
  return out;
}

// Texts over a small alphabet (so grams repeat and postings cross the list
// and bitmap forms), with a UTF-8 pair and bytes 0x00 and 0xff, from 1 byte to
// a few hundred; some texts repeat, so a slot holds several ids.
std::string random_text(std::mt19937& rng) {
  static const char kAlphabet[] = {'a', 'b', 'c', ' ', '\0', '\xff', '\xc3', '\xa9'};
  const size_t n = rng() % 5 == 0 ? 1 + rng() % 3 : 1 + rng() % 300;
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlphabet[rng() % (rng() % 3 == 0 ? 8 : 3)];
  return s;
}

void expect_same(const GramIndex& g, const Model& m, std::mt19937& rng) {
  EXPECT_EQ(g.id_count(), m.size());
  std::vector<std::string> needles = {"", "a", "ab", "abc", "abca", "\xc3\xa9", std::string(1, '\0'), "\xff",
                                      "zzz", std::string(400, 'a')};
  for (int i = 0; i < 12; ++i) {
    if (m.empty()) break;
    // Pieces of held texts: heads, tails and middles of every length.
    auto it = m.begin();
    std::advance(it, rng() % m.size());
    const std::string& t = it->second;
    const size_t a = rng() % t.size(), len = 1 + rng() % std::min<size_t>(t.size() - a, 40);
    needles.push_back(t.substr(a, len));
    needles.push_back(t.substr(0, len));
    needles.push_back(t.substr(t.size() - std::min(t.size(), len)));
  }
  for (const std::string& s : needles) {
    EXPECT_EQ(ids_of(g.contains_ids(s)), model_ids(m, s, Op::kContains)) << "contains " << s.size();
    EXPECT_EQ(ids_of(g.prefix_ids(s)), model_ids(m, s, Op::kPrefix)) << "prefix " << s.size();
    EXPECT_EQ(ids_of(g.suffix_ids(s)), model_ids(m, s, Op::kSuffix)) << "suffix " << s.size();
  }
}

// Inserts, removals, reassignments and reductions in turn, each checked
// against the model.
TEST(GramIndex, MatchesModelThroughEveryWrite) {
  std::mt19937 rng(11);
  GramIndex g;
  Model m;
  uint32_t next = 0;
  std::vector<std::string> repeated;
  for (int round = 0; round < 24; ++round) {
    switch (round % 3) {
      case 0:
        for (int i = 0; i < 120; ++i) {
          std::string s = !repeated.empty() && rng() % 4 == 0 ? repeated[rng() % repeated.size()] : random_text(rng);
          if (repeated.size() < 8) repeated.push_back(s);
          g.insert(ShortString(s), next);
          m[next++] = s;
        }
        break;
      case 1:
        for (auto it = m.begin(); it != m.end();) {  // remove a third, reassign a third
          const int what = rng() % 3;
          if (what == 2) {
            ++it;
            continue;
          }
          g.remove(it->second, it->first);
          if (what == 0) {
            it = m.erase(it);
          } else {
            it->second = random_text(rng);
            g.insert(ShortString(it->second), it->first);
            ++it;
          }
        }
        break;
      case 2: {
        Bitmap keep;
        for (const auto& [id, text] : m)
          if (rng() % 4 != 0) keep.add(id);
        keep.add(next + 100);  // an id never held
        g.retain(keep);
        std::erase_if(m, [&](const auto& e) { return !keep.contains(e.first); });
        break;
      }
    }
    expect_same(g, m, rng);
  }
}

TEST(GramIndex, AbsentTextsAndIdsAreIgnoredAndEmptyTextIsNotHeld) {
  GramIndex g;
  g.insert(ShortString(""), 1);
  EXPECT_TRUE(g.is_empty());
  g.insert(ShortString("a long enough text to sit on the heap"), 2);
  g.insert(ShortString("a long enough text to sit on the heap"), 2);
  g.remove("another text", 2);
  g.remove("a long enough text to sit on the heap", 3);
  EXPECT_EQ(g.id_count(), 1u);
  EXPECT_TRUE(g.holds("a long enough text to sit on the heap", 2));
  EXPECT_EQ(ids_of(g.contains_ids("sit on")), Ids{2});
}

// Memory follows the texts held: a large text that leaves takes its postings
// with it, and an index emptied by removals or a reduction holds nothing.
TEST(GramIndex, MemoryComesBackAsTextsLeave) {
  GramIndex g;
  const size_t empty = g.memory_bytes();
  std::mt19937 rng(3);
  std::string big;
  for (size_t i = 0; i < 300'000; ++i) big += static_cast<char>(32 + rng() % 95);  // grams gathered densely
  g.insert(ShortString("a short text held all along"), 1);
  const size_t small = g.memory_bytes();
  g.insert(ShortString(big), 2);
  const size_t with_big = g.memory_bytes();
  EXPECT_GT(with_big, small + 100'000);
  EXPECT_EQ(ids_of(g.contains_ids(big.substr(123'456, 5))), Ids{2});
  EXPECT_EQ(ids_of(g.suffix_ids(big.substr(big.size() - 2))), Ids{2});
  // Random text is the costly case (nearly every triple new: one map slot
  // each); prose shares its grams.
  EXPECT_LT(with_big, small + 32 * big.size());
  g.remove(big, 2);
  EXPECT_LT(g.memory_bytes(), small + 4096);
  EXPECT_EQ(ids_of(g.contains_ids("held all")), Ids{1});
  g.insert(ShortString(big), 3);
  Bitmap keep;
  g.retain(keep);
  EXPECT_TRUE(g.is_empty());
  EXPECT_EQ(g.memory_bytes(), empty);
  EXPECT_EQ(g.gram_count(), 0u);
}

}  // namespace
}  // namespace quillon
