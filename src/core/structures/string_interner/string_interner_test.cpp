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
  return InternKey{42, static_cast<uint32_t>(text.size())};
}

TEST(StrInterner, IdsAreDenseInFirstInterningOrder) {
  StrInterner interner;
  EXPECT_EQ(interner.intern("age"), 0u);
  EXPECT_EQ(interner.intern("name"), 1u);
  auto snap = interner.snapshot();
  EXPECT_EQ(snap->size(), 2u);
  EXPECT_EQ(snap->text(0), "age");
  EXPECT_EQ(snap->text(1), "name");
}

TEST(StrInterner, KnownTextReturnsItsIdAndPublishesNothing) {
  StrInterner interner;
  const uint32_t id = interner.intern("color");
  const ImmutableInterner* before = interner.snapshot().get();
  EXPECT_EQ(interner.intern("color"), id);
  EXPECT_EQ(interner.snapshot().get(), before);
}

TEST(StrInterner, TextsWithEqualKeysAreToldApart) {
  StrInterner interner(&length_only_key);
  const uint32_t ab = interner.intern("ab"), cd = interner.intern("cd");
  EXPECT_NE(ab, cd);
  EXPECT_EQ(interner.intern("ab"), ab);
  EXPECT_EQ(interner.intern("cd"), cd);
  auto snap = interner.snapshot();
  EXPECT_EQ(snap->get("ab"), ab);
  EXPECT_EQ(snap->get("cd"), cd);
  EXPECT_EQ(snap->get("ef"), std::nullopt);

  MutableInterner direct(&length_only_key);
  EXPECT_EQ(direct.intern("xy"), 0u);
  EXPECT_EQ(direct.intern("zw"), 1u);
  EXPECT_EQ(direct.freeze().get("zw"), 1u);
}

// Many texts, many of them sharing keys (the key is the length), against a
// map from text to id.
TEST(StrInterner, CollidingTextsMatchAMapModel) {
  StrInterner interner(&length_only_key);
  std::map<std::string, uint32_t> model;
  std::mt19937 rng(9);
  for (int i = 0; i < 300; ++i) {
    std::string text(rng() % 4, 'a');
    for (char& c : text) c = static_cast<char>('a' + rng() % 3);
    const uint32_t id = interner.intern(text);
    auto [it, fresh] = model.try_emplace(text, static_cast<uint32_t>(model.size()));
    ASSERT_EQ(id, it->second) << text;
  }
  auto snap = interner.snapshot();
  ASSERT_EQ(snap->size(), model.size());
  for (const auto& [text, id] : model) {
    EXPECT_EQ(snap->get(text), id);
    EXPECT_EQ(snap->text(id), text);
  }
}

TEST(StrInterner, EmptyTextIsInternable) {
  StrInterner interner;
  interner.intern("x");
  const uint32_t id = interner.intern("");
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(interner.intern(""), id);
  EXPECT_EQ(interner.snapshot()->get(""), id);
  EXPECT_EQ(interner.snapshot()->text(id), "");
}

TEST(StrInterner, SnapshotsSeeExactlyWhatWasInternedBeforeThem) {
  StrInterner interner;
  interner.intern("a");
  auto before = interner.snapshot();
  const std::string long_text(100, 'q');  // held in a shared buffer
  const uint32_t id = interner.intern(long_text);
  auto after = interner.snapshot();
  EXPECT_EQ(before->get(long_text), std::nullopt);
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(after->get(long_text), id);
  interner.intern("later");  // a newer snapshot does not disturb older ones
  EXPECT_EQ(after->text(id), long_text);
  EXPECT_EQ(after->size(), 2u);
}

TEST(StrInterner, UnknownIdFails) {
  StrInterner interner;
  interner.intern("a");
  EXPECT_THROW(interner.snapshot()->text(1), InternalFailure);
}

TEST(StrInterner, ConcurrentInternsOfOneNewTextAgreeOnOneId) {
  for (int round = 0; round < 20; ++round) {
    StrInterner interner;
    interner.intern("existing");
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<uint32_t> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = interner.intern("fresh");
      });
    }
    for (auto& th : threads) th.join();
    for (uint32_t id : got) EXPECT_EQ(id, 1u);
    EXPECT_EQ(interner.snapshot()->size(), 2u);  // stored once
  }
}

TEST(StrInterner, ReadersRunWhileWritersPublish) {
  StrInterner interner;
  constexpr int kTexts = 200;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Every snapshot is consistent: each id it holds maps back to itself.
    while (!done.load()) {
      auto snap = interner.snapshot();
      for (uint32_t id = 0; id < snap->size(); ++id) ASSERT_EQ(snap->get(snap->text(id)), id);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kTexts; ++i) interner.intern("attr_" + std::to_string(i));
    });
  }
  for (auto& th : writers) th.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(interner.snapshot()->size(), static_cast<size_t>(kTexts));
}

TEST(StrInterner, ProcessInterner) {
  StrInterner& global = INTERNER();
  EXPECT_EQ(&global, &INTERNER());
  const uint32_t id = global.intern("quillon_interner_test_name");
  EXPECT_EQ(global.intern("quillon_interner_test_name"), id);
  EXPECT_EQ(global.snapshot()->text(id), "quillon_interner_test_name");
}

}  // namespace
}  // namespace quillon
