/*
 * Exercises ShardedHashMap through integer values and through HybridSet values, using a key whose
 * hash is chosen by each test. Because the hash is a plain field, a test can force two keys into
 * one shard or search for a hash that lands in another. Writes go through a shard's write guard
 * and reads through get or the walks, which lock for themselves, so a guard must be dropped before
 * the same thread reads that shard again.
 */
#include "core/structures/shards/hashmap.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/failure.h"
#include "core/structures/hybrid_set/hybrid_set.h"

namespace quillon {
namespace {

// A key that carries its own hash, as values do in the engine.
struct Key {
  uint64_t hash;
  // Tells apart keys with equal hashes, since the defaulted equality compares both fields.
  int payload;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const { return k.hash; }
};

using IntMap = ShardedHashMap<Key, int, KeyHash>;
using SetMap = ShardedHashMap<Key, HybridSet, KeyHash>;

// The guard is a temporary that lives to the end of the full expression, so the lock covers both
// the lookup and the assignment and is free again when put returns.
void put(IntMap& m, Key k, int v) { (*m.get_shard(k.hash))[k] = v; }

TEST(ShardedHashMap, EqualCachedHashesShareAShardAndStayApart) {
  IntMap m;
  const Key a{0xdeadbeef, 1}, b{0xdeadbeef, 2};
  put(m, a, 10);
  put(m, b, 20);
  EXPECT_EQ(m.get(a, a.hash), 10);
  EXPECT_EQ(m.get(b, b.hash), 20);
  EXPECT_EQ(m.get_shard(a.hash)->size(), 2u);  // both in the one shard
  EXPECT_EQ(m.size(), 2u);
}

TEST(ShardedHashMap, MissingKeyGivesNothingAndChangesNothing) {
  IntMap m;
  EXPECT_TRUE(m.is_empty());
  EXPECT_EQ(m.get(Key{5, 0}, 5), std::nullopt);
  EXPECT_TRUE(m.is_empty());
  put(m, Key{5, 0}, 1);
  EXPECT_EQ(m.get(Key{5, 1}, 5), std::nullopt);
  EXPECT_EQ(m.size(), 1u);
}

TEST(ShardedHashMap, EmptyAgainAfterEveryEntryIsErased) {
  IntMap m;
  // The multiplier is odd, so the products stay distinct modulo 2^64 and the loop makes 100
  // different keys.
  for (uint64_t h = 0; h < 100; ++h) put(m, Key{h * 0x9e3779b97f4a7c15ULL, 0}, 1);
  EXPECT_FALSE(m.is_empty());
  for (uint64_t h = 0; h < 100; ++h) {
    const Key k{h * 0x9e3779b97f4a7c15ULL, 0};
    EXPECT_EQ(m.get_shard(k.hash)->erase(k), 1u);
  }
  EXPECT_TRUE(m.is_empty());
}

TEST(ShardedHashMap, WalksVisitEveryShardInOrderAndEachKeyIsInItsShard) {
  IntMap m;
  for (uint64_t h = 0; h < 1000; ++h) put(m, Key{h, 0}, 0);
  size_t shard = 0, seen = 0;
  m.for_each_shard_read([&](const IntMap::Map& map) {
    EXPECT_FALSE(map.empty()) << "1000 consecutive hashes leave shard " << shard << " empty";
    for (const auto& [k, v] : map) EXPECT_EQ(IntMap::shard_index(k.hash), shard);
    seen += map.size();
    ++shard;
  });
  EXPECT_EQ(shard, IntMap::kShardCount);
  EXPECT_EQ(seen, 1000u);
  m.for_each_shard_write([](IntMap::Map& map) {
    for (auto& [k, v] : map) v = 7;
  });
  EXPECT_EQ(m.get(Key{999, 0}, 999), 7);
}

TEST(ShardedHashMap, GetReturnsAnIndependentCopyOfTheSet) {
  SetMap m;
  const Key k{42, 0};
  {
    // The enclosing block releases this write guard before get takes the read lock of the same
    // shard.
    auto shard = m.get_shard(k.hash);
    auto [it, fresh] = shard->try_emplace(k, HybridSet::single(1));
    for (uint32_t id : {2, 3, 4, 5}) it->second.add(id);  // Large
  }
  std::optional<HybridSet> copy = m.get(k, k.hash);
  ASSERT_TRUE(copy.has_value());
  copy->remove(1);
  Bitmap taken = std::move(*copy).into_bitmap();
  EXPECT_EQ(taken.to_vector(), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(m.get(k, k.hash)->to_bitmap().to_vector(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST(ShardedHashMap, CopiesShareTheShards) {
  IntMap m;
  IntMap handle = m;
  put(handle, Key{1, 0}, 5);
  EXPECT_EQ(m.get(Key{1, 0}, 1), 5);
  IntMap moved = std::move(handle);
  EXPECT_EQ(handle.get(Key{1, 0}, 1), 5);  // NOLINT: still a valid handle
  EXPECT_EQ(moved.get(Key{1, 0}, 1), 5);
}

TEST(ShardedHashMap, FailureWhileHoldingAShardPoisonsOnlyThatShard) {
  IntMap m;
  const Key k{3, 0};
  put(m, k, 1);
  EXPECT_THROW(
      {
        auto shard = m.get_shard(k.hash);
        (*shard)[k] = 2;
        throw std::runtime_error("failed half way");
      },
      std::runtime_error);
  EXPECT_THROW(m.get(k, k.hash), InternalFailure);
  EXPECT_THROW(m.is_empty(), InternalFailure);  // the walk reaches the shard
  // Starts at 4 and steps up until the hash falls outside the shard of hash 3, which the exception
  // left poisoned.
  uint64_t elsewhere = 4;
  while (IntMap::shard_index(elsewhere) == IntMap::shard_index(k.hash)) ++elsewhere;
  put(m, Key{elsewhere, 0}, 9);
  EXPECT_EQ(m.get(Key{elsewhere, 0}, elsewhere), 9);
}

TEST(ShardedHashMap, ConcurrentWritersLoseNoId) {
  SetMap m;
  constexpr int kThreads = 4;
  constexpr uint32_t kIds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      // Thread t takes t, t + 4, t + 8 and so on, so the threads' ids are disjoint and together
      // cover 0 to 1999.
      for (uint32_t id = t; id < kIds; id += kThreads) {
        const Key k{id % 37, 0};  // 37 values shared by all threads
        // Held across find and emplace; otherwise two threads could both miss the key, and the
        // second emplace would leave the existing set unchanged and drop its id.
        auto shard = m.get_shard(k.hash);
        auto it = shard->find(k);
        if (it == shard->end()) {
          shard->emplace(k, HybridSet::single(id));
        } else {
          it->second.add(id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  m.for_each_shard_read([&](const SetMap::Map& map) {
    for (const auto& [k, set] : map) {
      total += set.size();
      set.for_each([&](uint32_t id) { EXPECT_EQ(id % 37, k.hash); });
    }
  });
  // Each id belongs to one key, so the set sizes add up to 2000 only if none was lost: 55 ids each
  // for keys 0 and 1, 54 for the other 35.
  EXPECT_EQ(total, kIds);
  EXPECT_EQ(m.size(), 37u);
}

}  // namespace
}  // namespace quillon
