// ShardedHashMap: a hash map split into 16 independently locked shards, so
// writers adding ids under different values rarely wait for each other and
// a reader of one value does not block writers of another. The shard of a key
// comes from a 64-bit hash the caller already holds (a value's cached hash),
// so the shard is chosen before the key is touched.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/hash.h"
#include "core/base/sync.h"

namespace quillon {

// K -> V in 16 shards, each an RwLock around an absl::flat_hash_map<K, V, Hash, Eq>.
// Hash and Eq act inside a shard; the shard index comes from the hash the
// caller passes, which must be the same for equal keys (a key's cached hash).
//
// Copies are handles: a copy shares the shard array with the original (the
// array is reference counted, allocated once and never resized).
//
// Locking: every operation holds at most one shard lock at a time; the
// walks (is_empty, for_each_shard_*) take the shards in index order, each
// released before the next is taken. The shard locks are leaves
// (LockRank::kShard): the caller of get_shard takes no lock while it holds
// the guard. A poisoned shard fails the operation with InternalFailure.
template <class K, class V, class Hash, class Eq = std::equal_to<K>>
class ShardedHashMap {
 public:
  using Map = absl::flat_hash_map<K, V, Hash, Eq>;
  static constexpr size_t kShardCount = 16;
  static constexpr uint32_t kMask = kShardCount - 1;
  static_assert((kShardCount & kMask) == 0, "the shard count is a power of two");

  ShardedHashMap() : shards_(std::make_shared<Shards>()) {}
  ShardedHashMap(const ShardedHashMap&) = default;
  ShardedHashMap& operator=(const ShardedHashMap&) = default;
  // No move operations: a moved-from handle would hold no shards. Moving
  // copies the handle instead (one atomic increment).

  // Shard of a caller-held 64-bit hash: the 32-bit word hash over its two
  // halves, masked. Equal hashes always give the same shard.
  static size_t shard_index(uint64_t hash) { return word_hash32(hash) & kMask; }

  // Write guard of the shard of `hash`: the caller looks up, inserts, updates
  // or erases on the map and releases the lock by dropping the guard.
  typename RwLock<Map>::WriteGuard get_shard(uint64_t hash) {
    return shard(hash).write();
  }

  // A copy of the value of `key` (deep for a HybridSet), taken under the
  // shard's read lock so that the lock is held only for the lookup and the
  // copy; nothing when the key is absent. `hash` must be the key's hash.
  std::optional<V> get(const K& key, uint64_t hash) const {
    auto guard = shard(hash).read();
    auto it = guard->find(key);
    if (it == guard->end()) return std::nullopt;
    return it->second;
  }

  // True when no shard holds an entry. Stops at the first non-empty shard.
  bool is_empty() const {
    for (auto& s : shards_->locks)
      if (!s.read()->empty()) return false;
    return true;
  }

  // Number of entries over all shards (each shard read in turn, so under
  // concurrent writers this is a sum of per-shard moments).
  size_t size() const {
    size_t n = 0;
    for (auto& s : shards_->locks) n += s.read()->size();
    return n;
  }

  // f(Map&) on every shard in index order, each under its write lock.
  template <class F>
  void for_each_shard_write(F f) {
    for (auto& s : shards_->locks) {
      auto guard = s.write();
      f(*guard);
    }
  }

  // f(const Map&) on every shard in index order, each under its read lock.
  template <class F>
  void for_each_shard_read(F f) const {
    for (auto& s : shards_->locks) {
      auto guard = s.read();
      f(*guard);
    }
  }

 private:
  struct Shards {
    Shards() : locks(leaves(std::make_index_sequence<kShardCount>())) {}
    template <size_t... I>
    static std::array<RwLock<Map>, kShardCount> leaves(std::index_sequence<I...>) {
      return {{((void)I, RwLock<Map>(LockSpec{LockRank::kShard, "shard"}))...}};
    }
    std::array<RwLock<Map>, kShardCount> locks;
  };

  // The shared array is not const through a const handle: reads still lock.
  RwLock<Map>& shard(uint64_t hash) const { return shards_->locks[shard_index(hash)]; }

  std::shared_ptr<Shards> shards_;
};

}  // namespace quillon
