#include "core/structures/positional_bitmap/positional_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/base/failure.h"

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;
using Strings = std::map<uint32_t, std::string>;  // id -> stored string

// Every (chunk, slot) bitmap of the row, in a fixed order: 256 bytes, starts,
// ends per chunk.
std::vector<const Bitmap*> all_bitmaps(const PositionalBitmap& p) {
  std::vector<const Bitmap*> out;
  for (size_t c = 0; c < p.chunk_count(); ++c) {
    for (int b = 0; b < 256; ++b) out.push_back(&p.byte_ids(c, static_cast<uint8_t>(b)));
    out.push_back(&p.starts_at(c));
    out.push_back(&p.ends_at(c));
  }
  return out;
}

bool same_bitmaps(const PositionalBitmap& a, const PositionalBitmap& b) {
  if (a.chunk_count() != b.chunk_count()) return false;
  auto x = all_bitmaps(a), y = all_bitmaps(b);
  for (size_t i = 0; i < x.size(); ++i)
    if (!(*x[i] == *y[i])) return false;
  return true;
}

// The string's id is exactly where its placement says, and nowhere else.
void expect_placed(const PositionalBitmap& p, const std::string& s, uint32_t id) {
  size_t count = p.chunk_count();
  auto start = PositionalBitmap::placement(count, s.size());
  ASSERT_TRUE(start.has_value()) << s;
  size_t hits = 0;
  for (size_t c = 0; c < count; ++c) {
    for (int b = 0; b < 256; ++b) {
      bool want = c >= *start && c < *start + s.size() &&
                  static_cast<uint8_t>(s[c - *start]) == static_cast<uint8_t>(b);
      bool has = p.byte_ids(c, static_cast<uint8_t>(b)).contains(id);
      ASSERT_EQ(has, want) << "'" << s << "' chunk " << c << " byte " << b;
      hits += has;
    }
    ASSERT_EQ(p.starts_at(c).contains(id), c == *start) << s << " chunk " << c;
    ASSERT_EQ(p.ends_at(c).contains(id), c == *start + s.size() - 1) << s << " chunk " << c;
  }
  ASSERT_EQ(hits, s.size());
}

enum class Pred { kExact, kPrefix, kSuffix, kContains };

Bitmap query(const PositionalBitmap& p, Pred pred, const std::string& needle) {
  switch (pred) {
    case Pred::kExact:
      return p.exact_ids(needle);
    case Pred::kPrefix:
      return p.prefix_ids(needle);
    case Pred::kSuffix:
      return p.suffix_ids(needle);
    default:
      return p.contains_ids(needle);
  }
}

Ids brute_force(const Strings& strings, Pred pred, const std::string& needle) {
  Ids out;
  for (const auto& [id, s] : strings) {
    bool hit = pred == Pred::kExact    ? !needle.empty() && s == needle
               : pred == Pred::kPrefix ? s.starts_with(needle)
               : pred == Pred::kSuffix ? s.ends_with(needle)
                                       : s.find(needle) != std::string::npos;
    if (hit && !s.empty()) out.push_back(id);
  }
  return out;
}

const char* pred_name(Pred p) {
  return p == Pred::kExact ? "exact" : p == Pred::kPrefix ? "prefix" : p == Pred::kSuffix ? "suffix" : "contains";
}

void expect_queries_match(const PositionalBitmap& p, const Strings& strings,
                          const std::vector<std::string>& needles) {
  for (const std::string& needle : needles) {
    for (Pred pred : {Pred::kExact, Pred::kPrefix, Pred::kSuffix, Pred::kContains}) {
      ASSERT_EQ(query(p, pred, needle).to_vector(), brute_force(strings, pred, needle))
          << pred_name(pred) << " '" << needle << "'";
    }
  }
}

TEST(PositionalBitmap, PlacementTable) {
  struct Case {
    size_t count, n;
    std::optional<size_t> start;
  } cases[] = {
      {10, 1, 4}, {10, 2, 3}, {10, 3, 3},  {10, 4, 2},  {10, 5, 2}, {10, 8, 0},
      {10, 9, 0}, {10, 10, {}}, {10, 0, {}}, {0, 1, {}}, {2, 1, 0}, {2, 2, {}},
      {4, 2, 0},  {4, 3, 0},  {4, 4, {}},  {8, 3, 2},   {8, 7, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PositionalBitmap::placement(c.count, c.n), c.start) << c.count << "/" << c.n;
  // Every string fits inside the row, starting in its first half.
  for (size_t count = 0; count <= 40; count += 2) {
    for (size_t n = 1; n <= 41; ++n) {
      if (auto s = PositionalBitmap::placement(count, n)) {
        EXPECT_LT(*s, count / 2);
        EXPECT_LE(*s + n, count - 1);
      }
    }
  }
}

TEST(PositionalBitmap, GrowthKeepsThreeByteStringAtItsPlacement) {
  PositionalBitmap p;
  p.insert("abc", 1);
  EXPECT_EQ(p.chunk_count(), 4u);
  expect_placed(p, "abc", 1);  // chunks 0..2
  EXPECT_TRUE(p.starts_at(0).contains(1));
  EXPECT_TRUE(p.ends_at(2).contains(1));
  p.insert("defghij", 2);
  EXPECT_EQ(p.chunk_count(), 8u);
  expect_placed(p, "abc", 1);  // moved right by two: chunks 2..4
  EXPECT_TRUE(p.byte_ids(2, 'a').contains(1));
  EXPECT_TRUE(p.byte_ids(4, 'c').contains(1));
  expect_placed(p, "defghij", 2);  // chunks 0..6
  EXPECT_TRUE(p.starts_at(0).contains(2));
  EXPECT_TRUE(p.ends_at(6).contains(2));
}

// Regression: growing only to n chunks put a first even-length string at a
// clamped start of 0, one chunk off from where lookups after the next growth
// search for it.
TEST(PositionalBitmap, EvenLengthStringThatSetsTheCountIsFoundAfterGrowth) {
  PositionalBitmap p;
  p.insert("ab", 1);
  EXPECT_EQ(p.chunk_count(), 4u);
  expect_placed(p, "ab", 1);
  p.insert("hello", 2);
  EXPECT_EQ(p.chunk_count(), 6u);
  expect_placed(p, "ab", 1);
  EXPECT_EQ(p.exact_ids("ab").to_vector(), Ids{1});
  p.insert(std::string(12, 'x'), 3);
  expect_placed(p, "ab", 1);
  EXPECT_EQ(p.exact_ids("ab").to_vector(), Ids{1});
  p.remove("ab", 1);
  EXPECT_TRUE(p.exact_ids("ab").empty());
  EXPECT_TRUE(p.prefix_ids("a").empty());
}

// Regression: with one "starts or ends here" bitmap, a one-byte prefix matched
// a string whose last byte sits at a candidate start position.
TEST(PositionalBitmap, PrefixDoesNotMatchAStringEndingAtACandidateStart) {
  PositionalBitmap p;
  p.insert("ab", 1);
  p.insert("b", 2);  // at the chunk where "ab" ends
  p.insert("abcd", 3);
  EXPECT_EQ(p.prefix_ids("b").to_vector(), Ids{2});
  EXPECT_EQ(p.suffix_ids("a").to_vector(), Ids{});
  EXPECT_EQ(p.prefix_ids("a").to_vector(), (Ids{1, 3}));
  EXPECT_EQ(p.suffix_ids("b").to_vector(), (Ids{1, 2}));
}

TEST(PositionalBitmap, OneTwoByteString) {
  PositionalBitmap p;
  p.insert("ab", 7);
  for (Pred pred : {Pred::kExact, Pred::kPrefix, Pred::kSuffix, Pred::kContains}) {
    EXPECT_EQ(query(p, pred, "ab").to_vector(), Ids{7}) << pred_name(pred);
    EXPECT_TRUE(query(p, pred, "ba").empty()) << pred_name(pred);
    EXPECT_TRUE(query(p, pred, "abab").empty()) << pred_name(pred);  // longer than the row
  }
  EXPECT_EQ(p.prefix_ids("a").to_vector(), Ids{7});
  EXPECT_EQ(p.suffix_ids("b").to_vector(), Ids{7});
  EXPECT_TRUE(p.prefix_ids("b").empty());
  EXPECT_TRUE(p.suffix_ids("a").empty());
  EXPECT_TRUE(p.exact_ids("a").empty());
}

TEST(PositionalBitmap, EmptyNeedleAndEmptyRow) {
  PositionalBitmap p;
  EXPECT_TRUE(p.is_empty());
  for (Pred pred : {Pred::kExact, Pred::kPrefix, Pred::kSuffix, Pred::kContains}) {
    EXPECT_TRUE(query(p, pred, "").empty());
    EXPECT_TRUE(query(p, pred, "a").empty());
  }
  p.insert("", 1);  // not indexed
  EXPECT_EQ(p.chunk_count(), 0u);
  EXPECT_TRUE(p.is_empty());
  p.insert("x", 2);
  p.insert("longer one", 3);
  EXPECT_FALSE(p.is_empty());
  EXPECT_EQ(p.all_ids().to_vector(), (Ids{2, 3}));
  EXPECT_EQ(p.prefix_ids("").to_vector(), (Ids{2, 3}));
  EXPECT_EQ(p.suffix_ids("").to_vector(), (Ids{2, 3}));
  EXPECT_EQ(p.contains_ids("").to_vector(), (Ids{2, 3}));
  EXPECT_TRUE(p.exact_ids("").empty());
  p.remove("", 2);
  EXPECT_EQ(p.all_ids().to_vector(), (Ids{2, 3}));
}

TEST(PositionalBitmap, HelloPredicates) {
  PositionalBitmap p;
  p.insert("hello", 1);
  p.insert("hell", 2);
  EXPECT_EQ(p.contains_ids("ell").to_vector(), (Ids{1, 2}));
  EXPECT_EQ(p.prefix_ids("he").to_vector(), (Ids{1, 2}));
  EXPECT_EQ(p.suffix_ids("lo").to_vector(), Ids{1});
  EXPECT_EQ(p.exact_ids("hell").to_vector(), Ids{2});
  EXPECT_EQ(p.exact_ids("hello").to_vector(), Ids{1});
  EXPECT_TRUE(p.exact_ids("hel").empty());
  // The last byte, past the middle of the row.
  EXPECT_EQ(p.contains_ids("o").to_vector(), Ids{1});
  EXPECT_TRUE(p.contains_ids("hello!").empty());
}

TEST(PositionalBitmap, Utf8BytesAndCaseSensitivity) {
  PositionalBitmap p;
  Strings s = {{1, "café"}, {2, "CAFÉ"}, {3, "Café"}, {4, "naïve café"}, {5, "日本語"},
               {6, "本"},    {7, "cafe"}};
  for (auto& [id, str] : s) p.insert(str, id);
  EXPECT_EQ(p.exact_ids("café").to_vector(), Ids{1});
  EXPECT_EQ(p.suffix_ids("é").to_vector(), (Ids{1, 3, 4}));
  EXPECT_EQ(p.suffix_ids("É").to_vector(), Ids{2});
  EXPECT_EQ(p.contains_ids("本").to_vector(), (Ids{5, 6}));
  EXPECT_EQ(p.prefix_ids("日本").to_vector(), Ids{5});
  EXPECT_EQ(p.prefix_ids("caf").to_vector(), (Ids{1, 7}));
  EXPECT_EQ(p.prefix_ids("Caf").to_vector(), Ids{3});
  // "é" is C3 A9: its trailing byte alone is a substring of every "é" string.
  EXPECT_EQ(p.contains_ids("\xA9").to_vector(), (Ids{1, 3, 4}));
  expect_queries_match(p, s, {"é", "ï", "café", "fé", "CAF", "語", "本語", "x"});
}

TEST(PositionalBitmap, BitmapsAreCreatedOnlyWhenWritten) {
  PositionalBitmap p;
  p.insert("abc", 1);
  EXPECT_EQ(p.slot_count(), 5u);  // three bytes, one start, one end
  p.insert("abd", 2);
  EXPECT_EQ(p.slot_count(), 6u);  // only 'd' at the last position is new
  p.insert("x", 3);               // start, byte and end at one chunk
  EXPECT_EQ(p.slot_count(), 9u);
  p.remove("abc", 1);
  EXPECT_EQ(p.slot_count(), 8u);  // 'c' dropped with its last id
  p.remove("abd", 2);
  p.remove("x", 3);
  EXPECT_EQ(p.slot_count(), 0u);
  EXPECT_TRUE(p.is_empty());
}

TEST(PositionalBitmap, ChunkIndexOutOfRangeFails) {
  PositionalBitmap p;
  p.insert("ab", 1);
  try {
    p.byte_ids(4, 'a');
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "string position out of range");
  }
}

// Strings of every length 1..40, a few per length, inserted in shuffled
// orders so that growth happens between them; afterwards each sits at its
// placement for the final count and every query agrees with brute force.
class RandomRows : public ::testing::Test {
 protected:
  static std::string random_string(std::mt19937& rng, size_t n) {
    static const char kAlphabet[] = {'a', 'b', 'c', 'A', '\xC3', '\xA9'};
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(kAlphabet[rng() % (rng() % 4 ? 3 : 6)]);
    return s;
  }
  static Strings make_strings(std::mt19937& rng, uint32_t first_id) {
    Strings out;
    uint32_t id = first_id;
    for (size_t n = 1; n <= 40; ++n) {
      for (int k = 0; k < 3; ++k) out[id++] = random_string(rng, n);
    }
    out[id++] = out[first_id + 30];  // the same string under two ids
    return out;
  }
  static std::vector<std::string> needles(std::mt19937& rng, const Strings& strings) {
    std::vector<std::string> out = {"", "a", "b", "\xA9", "zz", std::string(41, 'a')};
    std::vector<const std::string*> all;
    for (auto& [id, s] : strings) all.push_back(&s);
    for (int k = 0; k < 60; ++k) {
      const std::string& s = *all[rng() % all.size()];
      size_t a = rng() % s.size(), b = rng() % s.size();
      if (a > b) std::swap(a, b);
      switch (k % 5) {
        case 0: out.push_back(s.substr(a, b - a + 1)); break;
        case 1: out.push_back(s.substr(0, b + 1)); break;
        case 2: out.push_back(s.substr(a)); break;
        case 3: out.push_back(s); break;
        default: out.push_back(random_string(rng, 1 + rng() % 6)); break;
      }
    }
    return out;
  }
  static std::vector<std::pair<uint32_t, std::string>> shuffled(std::mt19937& rng,
                                                                const Strings& s) {
    std::vector<std::pair<uint32_t, std::string>> v(s.begin(), s.end());
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  }
};

TEST_F(RandomRows, PlacementQueriesAndRemovalMatchBruteForce) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    Strings strings = make_strings(rng, 1);
    PositionalBitmap p;
    for (auto& [id, s] : shuffled(rng, strings)) p.insert(s, id);
    EXPECT_EQ(p.chunk_count(), 42u);  // 2 * (40 / 2) + 2
    for (auto& [id, s] : strings) expect_placed(p, s, id);
    expect_queries_match(p, strings, needles(rng, strings));
    // Remove half, check again, then remove the rest.
    Strings kept;
    for (auto& [id, s] : shuffled(rng, strings)) {
      if (id % 2) p.remove(s, id);
      else kept[id] = s;
    }
    expect_queries_match(p, kept, needles(rng, kept));
    for (auto& [id, s] : kept) p.remove(s, id);
    for (const Bitmap* b : all_bitmaps(p)) EXPECT_TRUE(b->empty());
    EXPECT_EQ(p.slot_count(), 0u);
    EXPECT_TRUE(p.is_empty());
  }
}

// replace leaves the row exactly as remove + insert would, for edits of the
// same length (one or a few bytes changed) and of another length (which may
// grow the row), and drops the bitmaps it empties.
TEST_F(RandomRows, ReplaceEqualsRemoveThenInsert) {
  std::mt19937 rng(5);
  Strings strings = make_strings(rng, 1);
  PositionalBitmap replaced, reference;
  for (auto& [id, s] : strings) {
    replaced.insert(s, id);
    reference.insert(s, id);
  }
  for (int step = 0; step < 2000; ++step) {
    auto it = std::next(strings.begin(), static_cast<ptrdiff_t>(rng() % strings.size()));
    std::string next = it->second;
    if (step % 4 == 0) {
      next = random_string(rng, 1 + rng() % 44);
    } else {
      next[rng() % next.size()] = random_string(rng, 1)[0];
    }
    replaced.replace(it->second, next, it->first);
    reference.remove(it->second, it->first);
    reference.insert(next, it->first);
    it->second = next;
  }
  EXPECT_TRUE(same_bitmaps(replaced, reference));
  EXPECT_EQ(replaced.slot_count(), reference.slot_count());
  expect_queries_match(replaced, strings, needles(rng, strings));
}

TEST_F(RandomRows, StagedInsertionEqualsDirectInsertion) {
  std::mt19937 rng(11);
  Strings strings = make_strings(rng, 1);
  PositionalBitmap direct, staged;
  for (auto& [id, s] : shuffled(rng, strings)) {
    direct.insert(s, id);
    staged.stage(s, id);  // growth while ids are staged moves their buffers too
  }
  EXPECT_FALSE(staged.is_empty());
  staged.flush();
  EXPECT_TRUE(same_bitmaps(direct, staged));
  // Many ids on one string fill the 32-id buffers several times over.
  for (uint32_t id = 1000; id < 1100; ++id) {
    direct.insert("bulk", id);
    staged.stage("bulk", id);
  }
  staged.flush();
  EXPECT_TRUE(same_bitmaps(direct, staged));
}

TEST_F(RandomRows, MergeOfDifferentCountsAnswersLikeOneRow) {
  std::mt19937 rng(21);
  Strings all = make_strings(rng, 1);
  Strings shorter, longer;
  for (auto& [id, s] : all) (s.size() <= 9 ? shorter : longer)[id] = s;
  PositionalBitmap both;
  for (auto& [id, s] : all) both.insert(s, id);
  for (bool into_shorter : {true, false}) {
    PositionalBitmap a, b;
    for (auto& [id, s] : shorter) a.insert(s, id);
    for (auto& [id, s] : longer) b.insert(s, id);
    EXPECT_EQ(a.chunk_count(), 10u);
    EXPECT_EQ(b.chunk_count(), 42u);
    PositionalBitmap& self = into_shorter ? a : b;
    self.merge_from(into_shorter ? b : a);
    EXPECT_TRUE(same_bitmaps(self, both)) << into_shorter;
    expect_queries_match(self, all, needles(rng, all));
    self.merge_from(self);
    EXPECT_TRUE(same_bitmaps(self, both));
  }
}

TEST_F(RandomRows, RetainKeepsOnlyTheKeptIds) {
  std::mt19937 rng(31);
  Strings strings = make_strings(rng, 1);
  PositionalBitmap p;
  for (auto& [id, s] : strings) p.insert(s, id);
  Bitmap keep;
  Strings kept;
  for (auto& [id, s] : strings) {
    if (id % 3 == 0) {
      keep.add(id);
      kept[id] = s;
    }
  }
  size_t before = p.slot_count();
  p.retain(keep);
  EXPECT_LE(p.slot_count(), before);
  expect_queries_match(p, kept, needles(rng, kept));
  p.retain(Bitmap{});
  EXPECT_EQ(p.slot_count(), 0u);
  EXPECT_TRUE(p.is_empty());
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Removals past the compaction point: every bitmap still holds exactly the
// strings left (the same bitmaps a fresh row of them has), in less memory.
TEST(PositionalBitmap, CompactionAfterManyRemovalsKeepsTheRowAndShrinksIt) {
  PositionalBitmap row, fresh;
  constexpr uint32_t kCount = 40000;
  for (uint32_t id = 0; id < kCount; ++id) row.insert("item-" + std::to_string(id), id);
  const size_t full = row.memory_bytes();
  for (uint32_t id = 0; id < kCount; ++id) {
    if (id % 10 == 0) {
      fresh.insert("item-" + std::to_string(id), id);
    } else {
      row.remove("item-" + std::to_string(id), id);
    }
  }
  EXPECT_TRUE(same_bitmaps(row, fresh));
  EXPECT_LT(row.memory_bytes(), full / 3);
  EXPECT_LT(row.memory_bytes(), fresh.memory_bytes() * 3 / 2);
}

}  // namespace
}  // namespace quillon
