/*
 * Checks the interner in three ways: single-threaded runs over ids, lookups and texts, runs whose
 * key function makes different texts clash, and runs where several threads intern and read at
 * once. Except for the last test, which uses the process-wide instance, tests build their own
 * interners, so ids start at 0 and can be compared with exact numbers.
 */
#include "core/structures/string_interner/string_interner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/failure.h"

namespace quillon {
namespace {

// Every text of the same length gets the same key.
InternKey length_only_key(std::string_view text) {
  // The hash is the same for every text, so all probes start at one slot; "ab" and "cd" then
  // differ only in their bytes, while "ab" and "abc" still differ in len.
  return InternKey{42, static_cast<uint32_t>(text.size())};
}

TEST(StrInterner, IdsAreDenseInFirstInterningOrder) {
  StrInterner interner;
  EXPECT_EQ(interner.intern("age"), 0u);
  EXPECT_EQ(interner.intern("name"), 1u);
  EXPECT_EQ(interner.size(), 2u);
  EXPECT_EQ(interner.text(0), "age");
  EXPECT_EQ(interner.text(1), "name");
}

TEST(StrInterner, KnownTextReturnsItsIdAndAddsNothing) {
  StrInterner interner;
  const uint32_t id = interner.intern("color");
  EXPECT_EQ(interner.intern("color"), id);
  EXPECT_EQ(interner.size(), 1u);
}

TEST(StrInterner, FindNeverInterns) {
  StrInterner interner;
  interner.intern("a");
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(interner.find("missing_" + std::to_string(i)), std::nullopt);
  EXPECT_EQ(interner.size(), 1u);
  EXPECT_EQ(interner.find("a"), 0u);
}

TEST(StrInterner, TextsWithEqualKeysAreToldApart) {
  StrInterner interner(&length_only_key);
  const uint32_t ab = interner.intern("ab"), cd = interner.intern("cd");
  EXPECT_NE(ab, cd);
  EXPECT_EQ(interner.intern("ab"), ab);
  EXPECT_EQ(interner.intern("cd"), cd);
  EXPECT_EQ(interner.find("ab"), ab);
  EXPECT_EQ(interner.find("cd"), cd);
  EXPECT_EQ(interner.find("ef"), std::nullopt);
}

// Many texts, many of them sharing keys (the key is the length), against a
// map from text to id; enough of them to double the table a few times.
TEST(StrInterner, CollidingTextsMatchAMapModel) {
  StrInterner interner(&length_only_key);
  std::map<std::string, uint32_t> model;
  std::mt19937 rng(9);
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 6, 'a');
    // Lengths 0 to 5 over five letters allow 1 + 5 + 25 + 125 + 625 + 3125 = 3906 texts, so 5000
    // draws must repeat some and exercise both the new and the known path.
    for (char& c : text) c = static_cast<char>('a' + rng() % 5);
    const uint32_t id = interner.intern(text);
    // The size is taken before the insertion, so a new text expects the next dense id, while a
    // repeated one keeps the id stored at its first appearance.
    auto [it, fresh] = model.try_emplace(text, static_cast<uint32_t>(model.size()));
    ASSERT_EQ(id, it->second) << text;
  }
  ASSERT_EQ(interner.size(), model.size());
  for (const auto& [text, id] : model) {
    EXPECT_EQ(interner.find(text), id);
    EXPECT_EQ(interner.text(id), text);
  }
}

// Past the first chunk and several doublings: every id keeps its text, long
// texts (shared heap buffers) included, and every text its id.
TEST(StrInterner, ManyTextsAcrossChunksAndDoublings) {
  StrInterner interner;
  // Chunks 0 to 5 hold 1024 * 63 = 64512 texts, so 100000 texts reach into chunk 6.
  constexpr uint32_t kTexts = 100000;
  // Every seventh text, 0 included, has a 40-byte prefix and so exceeds the 23 inline bytes; the
  // others are at most five digits and stay inline.
  auto text_of = [](uint32_t i) { return (i % 7 == 0 ? std::string(40, 'L') : std::string()) + std::to_string(i); };
  for (uint32_t i = 0; i < kTexts; ++i) ASSERT_EQ(interner.intern(text_of(i)), i);
  for (uint32_t i = 0; i < kTexts; ++i) {
    ASSERT_EQ(interner.find(text_of(i)), i);
    ASSERT_EQ(interner.text(i), text_of(i));
  }
  // 100000 leaves remainder 5 when divided by 7, so this is exactly what text_of would give for
  // the first index not interned.
  EXPECT_EQ(interner.find("100000"), std::nullopt);
}

TEST(StrInterner, EmptyTextIsInternable) {
  StrInterner interner;
  interner.intern("x");
  EXPECT_EQ(interner.find(""), std::nullopt);
  const uint32_t id = interner.intern("");
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(interner.intern(""), id);
  EXPECT_EQ(interner.find(""), id);
  EXPECT_EQ(interner.text(id), "");
}

TEST(StrInterner, LookupsSeeExactlyWhatWasInternedBeforeThem) {
  StrInterner interner;
  interner.intern("a");
  const std::string long_text(100, 'q');  // held in a shared buffer
  EXPECT_EQ(interner.find(long_text), std::nullopt);
  const uint32_t id = interner.intern(long_text);
  EXPECT_EQ(interner.find(long_text), id);
  interner.intern("later");
  EXPECT_EQ(interner.text(id), long_text);
  EXPECT_EQ(interner.size(), 3u);
}

TEST(StrInterner, UnknownIdFails) {
  StrInterner interner;
  interner.intern("a");
  // Id 1 equals size(), the smallest id not handed out, so an off-by-one in the bounds check would
  // show here.
  EXPECT_THROW(interner.text(1), InternalFailure);
}

TEST(StrInterner, ConcurrentInternsOfOneNewTextAgreeOnOneId) {
  for (int round = 0; round < 20; ++round) {
    StrInterner interner;
    interner.intern("existing");
    constexpr int kThreads = 8;
    // Releases the threads together, so that several can find "fresh" missing before one of them
    // has added it.
    std::latch start(kThreads);
    std::vector<uint32_t> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread writes only its own element, and the vector is read after the joins, so it
        // needs no lock.
        got[t] = interner.intern("fresh");
      });
    }
    for (auto& th : threads) th.join();
    for (uint32_t id : got) EXPECT_EQ(id, 1u);
    EXPECT_EQ(interner.size(), 2u);  // stored once
  }
}

// Readers run while two writers intern enough texts to double the table
// several times: every text whose intern() returned is found, with its text;
// an id not yet published is either not found or found as itself.
TEST(StrInterner, ReadersRunWhileWritersGrowTheTable) {
  StrInterner interner;
  constexpr int kTexts = 20000;
  auto text_of = [](int i) { return "attr_" + std::to_string(i); };
  std::atomic<int> returned{0};  // text_of(0 .. returned - 1) are interned
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // Loaded before the lookups: every index below n was interned before find() is called, so a
      // miss is an error and not a race.
      const int n = returned.load();
      // Checks only the newest 300 texts, for example 700 to 999 when n is 1000, to stay close to
      // the writers.
      for (int i = n > 300 ? n - 300 : 0; i < n; ++i) {
        auto id = interner.find(text_of(i));
        ASSERT_TRUE(id.has_value()) << i;
        ASSERT_EQ(interner.text(*id), text_of(i));
      }
      const auto size = static_cast<uint32_t>(interner.size());
      if (size > 0) {
        // The count is published before the table word, so the newest text is already readable
        // while find() may still miss it.
        auto id = interner.find(interner.text(size - 1));
        ASSERT_TRUE(!id || *id == size - 1);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kTexts; ++i) {
        interner.intern(text_of(i));
        int seen = returned.load();
        // Raises the mark but never lowers it: a writer at i = 4 that sees 7 leaves it alone. i +
        // 1 is a valid mark because this writer has itself interned texts 0 to i.
        while (seen < i + 1 && !returned.compare_exchange_weak(seen, i + 1)) {
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(interner.size(), static_cast<size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) ASSERT_EQ(interner.text(*interner.find(text_of(i))), text_of(i));
}

TEST(StrInterner, ProcessInterner) {
  StrInterner& global = INTERNER();
  EXPECT_EQ(&global, &INTERNER());
  // Other code in the process may already have interned names here, so neither the id nor the size
  // is compared with a fixed number.
  const uint32_t id = global.intern("quillon_interner_test_name");
  EXPECT_EQ(global.intern("quillon_interner_test_name"), id);
  EXPECT_EQ(global.text(id), "quillon_interner_test_name");
}

}  // namespace
}  // namespace quillon
