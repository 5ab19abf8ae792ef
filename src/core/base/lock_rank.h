// The lock order of the module, written once: every Mutex, RwLock and Gate
// is given one of these ranks where it is declared, and builds without
// NDEBUG check every acquisition against it (core/base/lock_order.h).
//
// The rule: a thread may block on a lock only if its rank is at least the
// rank of every ranked lock the thread holds (its own tried locks included).
// Equal ranks are allowed: they are peers of one kind (two engines' gates at
// one depth, two objects' mutexes), which no code path takes in two orders
// (a reduction takes the gates of one tree level by level under the top
// gate, and object mutexes are only ever tried while another object's is
// held), and a check by rank cannot order instances anyway. Blocking again
// on a lock the thread already holds is always wrong and is caught.
// Try-acquisitions never wait, so they are recorded but not checked.
//
// Leaves may be taken under any lock, and no lock, tried or not, is taken
// while one is held: each guards one map or relation operation.
//
// Nested engines: an engine at depth d (0 for an Index's own engine, d + 1
// for the engine of an attribute's Indexable values in an engine at depth d)
// ranks its locks d * kEngineSpan higher, after every lock of the engine
// above it. Object mutexes are outside every engine: an object's insertion
// into a nested engine is queued (engine/descent.h) and runs when its thread
// holds no lock.
//
// Not ranked: the GIL (rule: never wait for a ranked lock with the GIL held,
// see py/py_ref.h lock_releasing_gil), and three plain std::mutex leaves:
// QueryMap's creation mutex, the bulk loader's hand-over mutex and the
// queue of deferred Python decrements.
#pragma once

#include <cstdint>

namespace quillon {

enum class LockRank : uint8_t {
  // Per object (IndexableState), outside every engine.
  kIndexes = 1,   // an object's engine list; an assignment holds it for its whole update
  kAttributes,    // an object's attribute map; an assignment holds it with kIndexes, a bulk load only tries it

  // Per engine, at its depth.
  kWriters,       // the writers gate: shared by insertions and updates, exclusive for reduce and bulk loads
  kQueryMaps,     // the table attribute-name id -> QueryMap
  kAllowedItems,  // the member ids
  kItems,         // the stored objects by id (read with the GIL by collect)
  kStrings,       // a QueryMap's strings: byte positions and the ids of ""
  kNumbers,       // a QueryMap's numbers: ordered slices and whole-number map
  kBools,         // a QueryMap's booleans
  kElements,      // a QueryMap's element table (synthetic ids of list, tuple and set elements)

  // Leaves.
  kPaths,         // a nested engine's holder -> child pairs (read from below by enclosing_holders)
  kShard,         // one shard of a ShardedHashMap (a QueryMap's exact values)
  kInterner,      // the interner's writer
  kIdAllocator,   // the stack of freed object ids
};

inline constexpr uint32_t kEngineSpan =
    static_cast<uint32_t>(LockRank::kElements) - static_cast<uint32_t>(LockRank::kWriters) + 1;

constexpr bool is_leaf(LockRank rank) { return rank >= LockRank::kPaths; }
constexpr bool is_engine_rank(LockRank rank) { return rank >= LockRank::kWriters && rank <= LockRank::kElements; }

// What a lock is told where it is declared: its rank, its name in messages,
// and for an engine's locks the engine's depth.
struct LockSpec {
  LockRank rank;
  const char* name;
  uint32_t depth = 0;
};

}  // namespace quillon
