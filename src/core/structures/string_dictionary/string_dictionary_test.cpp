#include "core/structures/string_dictionary/string_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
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

enum class Match { kExact, kPrefix, kSuffix };

Ids model_ids(const Model& m, const std::string& s, Match how) {
  Ids out;
  for (const auto& [id, text] : m) {
    const bool hit = how == Match::kExact ? text == s : how == Match::kPrefix ? text.starts_with(s) : text.ends_with(s);
    if (!text.empty() && hit) out.push_back(id);
  }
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

// Suffixes are asked (and the reversed order made by the first) only with
// ask_suffixes.
void expect_same(const StringDictionary& d, const Model& m, std::mt19937& rng, bool ask_suffixes) {
  EXPECT_EQ(d.id_count(), static_cast<size_t>(std::count_if(m.begin(), m.end(), [](const auto& e) { return !e.second.empty(); })));
  std::vector<std::string> needles = {"", "a", "ab", "abc", "\xc3", "\xc3\xa9", "\xff", "lib", "libreoffice-l10n-", "zz",
                                      "b", "\x7f", "\x80\xc3", "\xff" "a", "\xff\x80", "b\x7f\x80\xc3"};
  for (int i = 0; i < 20; ++i) needles.push_back(random_string(rng));
  for (int i = 0; i < 10; ++i) {
    const std::string t = random_string(rng);
    needles.push_back(t.substr(t.size() - rng() % (t.size() + 1)));  // a tail of a string like the held ones
  }
  for (const std::string& s : needles) {
    if (!s.empty()) {
      EXPECT_EQ(ids_of(d.exact_ids(s)), model_ids(m, s, Match::kExact)) << "exact " << s;
    }
    auto all = d.prefix_ids(s, SIZE_MAX);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(ids_of(*all), model_ids(m, s, Match::kPrefix)) << "prefix " << s;
    // A small budget either answers in full or gives up; never a part.
    if (auto some = d.prefix_ids(s, 8)) {
      EXPECT_EQ(ids_of(*some), model_ids(m, s, Match::kPrefix)) << "prefix " << s;
    }
    if (!ask_suffixes) continue;
    auto ends = d.suffix_ids(s, SIZE_MAX);
    ASSERT_TRUE(ends.has_value());
    EXPECT_EQ(ids_of(*ends), model_ids(m, s, Match::kSuffix)) << "suffix " << s;
    if (auto some = d.suffix_ids(s, 8)) {
      EXPECT_EQ(ids_of(*some), model_ids(m, s, Match::kSuffix)) << "suffix " << s;
    }
  }
}

// Inserts, staged loads, removals, reassignments and reductions in turn,
// each checked against the model; ids per string cross the small-set and
// bitmap forms in both directions.
// The reversed order is made by the first suffix asked, either before the
// first write or after many, and follows every write from then on.
TEST(StringDictionary, MatchesModelThroughEveryWrite) {
  for (int suffixes_from : {0, 17}) {
    SCOPED_TRACE(suffixes_from);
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
      expect_same(d, m, rng, round >= suffixes_from);
      EXPECT_EQ(d.has_reversed(), round >= suffixes_from);  // made by the first suffix, never before
    }
    std::set<std::string> distinct;
    for (const auto& [id, text] : m) distinct.insert(text);
    EXPECT_EQ(d.size(), distinct.size());  // no empty entry outlives its last id
  }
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
  EXPECT_EQ(ids_of(*a.suffix_ids("x", SIZE_MAX)), (Ids{1}));  // a's reversed order exists before the merge
  a.merge_from(b);
  a.merge_from(a);
  EXPECT_EQ(ids_of(a.exact_ids("x")), (Ids{1, 3, 5, 7}));
  EXPECT_EQ(ids_of(a.exact_ids("z")), (Ids{4, 6, 8}));
  EXPECT_EQ(ids_of(*a.suffix_ids("x", SIZE_MAX)), (Ids{1, 3, 5, 7}));
  EXPECT_EQ(ids_of(*a.suffix_ids("z", SIZE_MAX)), (Ids{4, 6, 8}));
  EXPECT_EQ(ids_of(b.exact_ids("x")), (Ids{3, 5, 7}));
  EXPECT_FALSE(b.has_reversed());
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

// Both orders against their definitions over strings of 0 to 20 bytes
// from an alphabet with the extreme bytes (so that eight-byte words, ties on
// the lead key and carries past 0xff all occur): compare is the byte order of
// the text (reversed or not), the reversed lead_key never contradicts it, and
// a part's strings are exactly those from the part up to its bound after.
template <typename Order>
void expect_order_holds(bool reversed) {
  std::mt19937 rng(reversed ? 5 : 6);
  const std::string alphabet("\x00\x01\x7f\x80\xfe\xff", 6);
  auto random_bytes = [&] {
    std::string t;
    for (size_t n = rng() % 21; n > 0; --n) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  auto read = [&](const std::string& t) { return reversed ? std::string(t.rbegin(), t.rend()) : t; };
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(random_bytes());
  for (const std::string& a : texts) {
    for (int i = 0; i < 20; ++i) {
      const std::string& b = texts[rng() % texts.size()];
      const int want = read(a).compare(read(b));
      ASSERT_EQ(Order::compare(a, b) < 0, want < 0);
      ASSERT_EQ(Order::compare(a, b) == 0, want == 0);
      if constexpr (requires { Order::lead_key(a); }) {
        if (Order::lead_key(a) < Order::lead_key(b)) {
          ASSERT_LT(want, 0);
        }
      }
    }
  }
  for (int i = 0; i < 200; ++i) {
    const std::string part = random_bytes();
    std::string after = part;
    const bool bounded = Order::to_bound_after(after);
    EXPECT_EQ(bounded, part.find_first_not_of('\xff') != std::string::npos);
    for (const std::string& t : texts) {
      const bool leads = reversed ? t.ends_with(part) : t.starts_with(part);
      const bool in_range = !Order{}(t, part) && (!bounded || Order{}(t, after));
      ASSERT_EQ(in_range, leads);
    }
  }
}

TEST(StringDictionary, ByteOrdersMatchTheirDefinitions) {
  expect_order_holds<ByteOrder>(false);
  expect_order_holds<ReversedByteOrder>(true);
}

// Threads asking the first suffixes at once, as queries do under a shared
// lock: one makes the reversed order, the others are answered in full or
// told nothing meanwhile; none waits, none sees a part of the order.
TEST(StringDictionary, FirstSuffixesAskedTogetherGetWholeAnswersOrNone) {
  for (int trial = 0; trial < 20; ++trial) {
    StringDictionary d;
    Model m;
    std::mt19937 rng(trial);
    for (uint32_t id = 0; id < 3000; ++id) {
      m[id] = random_string(rng);
      d.stage(m[id], id);
    }
    d.flush();
    const std::string needles[] = {"a", "b\x7f", "\xc3", "ab"};
    const StringDictionary& shared = d;
    std::vector<std::thread> threads;
    std::vector<int> answered(4, 0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (const std::string& s : needles) {
          if (auto ids = shared.suffix_ids(s, SIZE_MAX)) {
            EXPECT_EQ(ids_of(*ids), model_ids(m, s, Match::kSuffix)) << s;
            ++answered[t];
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(d.has_reversed());
    EXPECT_GE(*std::max_element(answered.begin(), answered.end()), 4);  // the maker answers all of its own
    for (const std::string& s : needles) EXPECT_EQ(ids_of(*d.suffix_ids(s, SIZE_MAX)), model_ids(m, s, Match::kSuffix));
  }
}

// The reversed order is paid for only once made, and counted then.
TEST(StringDictionary, ReversedOrderIsCountedOnceMade) {
  StringDictionary d;
  for (uint32_t id = 0; id < 1000; ++id) d.insert("name-" + std::to_string(id), id);
  const size_t before = d.memory_bytes();
  EXPECT_EQ(d.reversed_bytes(), 0u);
  EXPECT_EQ(d.suffix_ids("-7", SIZE_MAX)->cardinality(), 1u);
  EXPECT_EQ(d.suffix_ids("7", SIZE_MAX)->cardinality(), 100u);
  EXPECT_GT(d.reversed_bytes(), 1000u * 32);
  EXPECT_EQ(d.memory_bytes(), before + d.reversed_bytes());
  EXPECT_FALSE(d.suffix_ids("7", 50).has_value());  // over budget: 200 units
}

}  // namespace
}  // namespace quillon
