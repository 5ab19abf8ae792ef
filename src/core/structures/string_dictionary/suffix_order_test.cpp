#include "core/structures/string_dictionary/suffix_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;

// Texts ending alike (shared tails, bytes above 0x7f, 0xff), some over 23
// bytes (heap text), drawn from a pool that grows, so writes meet strings of
// the base, of the delta and new ones.
std::string random_text(std::mt19937& rng, size_t pool) {
  static const char* const tails[] = {"-doc", "-dev", "doc", "\xc3\xa9", "\xff", "@mail-07.example", "x"};
  std::string s = "t" + std::to_string(rng() % pool);
  if (rng() % 5 == 0) s += std::string(20, 'w');
  return s + tails[rng() % 7];
}

// Every write of the dictionary's reversed order, checked after each against
// a map id -> text: suffixes of every tail and of random texts, the budget
// answering in full or not at all, and the layout's bound (the delta's
// strings and the holes stay within an eighth of the base, or kMergeFrom).
// The pool grows and shrinks so the base is merged, holes made and filled.
TEST(SuffixOrder, MatchesModelThroughEveryWriteAndMerge) {
  std::mt19937 rng(21);
  std::map<uint32_t, std::string> model;
  SortedStrings<ByteOrder> first;
  uint32_t next = 0;
  for (; next < 300; ++next) {
    model[next] = random_text(rng, 100);
    first.insert(ShortString(model[next]), next);
  }
  SuffixOrder order(first);
  size_t merges = 0, holes_seen = 0, delta_seen = 0;
  for (int round = 0; round < 60; ++round) {
    const size_t pool = 100 + 40 * static_cast<size_t>(round);
    const size_t base_before = order.base_size();
    switch (round % 5) {
      case 0:  // single inserts
        for (int i = 0; i < 80; ++i, ++next) {
          model[next] = random_text(rng, pool);
          order.insert(ShortString(model[next]), next);
        }
        break;
      case 1:  // a staged load
        for (int i = 0; i < 200; ++i, ++next) {
          model[next] = random_text(rng, pool);
          order.stage(ShortString(model[next]), next);
        }
        order.flush();
        break;
      case 2:  // removals and reassignments
        for (auto it = model.begin(); it != model.end();) {
          const unsigned what = rng() % 4;
          if (what >= 2) {
            ++it;
            continue;
          }
          order.remove(it->second, it->first);
          if (what == 0) {
            it = model.erase(it);
          } else {
            it->second = random_text(rng, pool);
            order.insert(ShortString(it->second), it->first);
            ++it;
          }
        }
        break;
      case 3: {  // a reduction
        Bitmap keep;
        for (const auto& [id, text] : model)
          if (rng() % 3 != 0) keep.add(id);
        order.retain(keep);
        std::erase_if(model, [&](const auto& e) { return !keep.contains(e.first); });
        break;
      }
      case 4: {  // another dictionary's strings
        SortedStrings<ByteOrder> other;
        for (int i = 0; i < 50; ++i, ++next) {
          model[next] = random_text(rng, pool);
          other.insert(ShortString(model[next]), next);
        }
        order.merge_from(other);
        break;
      }
    }
    merges += order.base_size() != base_before && order.delta_size() == 0;
    holes_seen += order.holes() > 0;
    delta_seen += order.delta_size() > 0;
    ASSERT_LE(order.delta_size() + order.holes(), std::max(SuffixOrder::kMergeFrom, order.base_size() / 8));
    std::vector<std::string> needles = {"-doc", "doc", "oc", "c", "-dev", "\xc3\xa9", "\xa9", "\xff", "x",
                                        "@mail-07.example", "w-doc", "nothing"};
    for (int i = 0; i < 8; ++i) {
      const std::string t = random_text(rng, pool);
      needles.push_back(t.substr(rng() % t.size()));
    }
    for (const std::string& s : needles) {
      Ids want;
      for (const auto& [id, text] : model)
        if (text.ends_with(s)) want.push_back(id);
      auto got = order.suffix_ids(s, SIZE_MAX);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->to_vector(), want) << "round " << round << " suffix " << s;
      if (auto some = order.suffix_ids(s, 20)) {
        EXPECT_EQ(some->to_vector(), want) << s;
      }
    }
  }
  EXPECT_GT(merges, 3u);
  EXPECT_GT(holes_seen, 3u);
  EXPECT_GT(delta_seen, 3u);
}

}  // namespace
}  // namespace quillon
