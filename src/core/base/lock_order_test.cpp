// The lock-order check (core/base/lock_order.h). The death tests need a build
// without NDEBUG (the ASan build is one); with NDEBUG they are skipped, and
// the other tests show that the guards work the same without the check.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/sync.h"

namespace quillon {
namespace {

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

// Locks of an object, of two top engines and of an engine nested in the
// first, ranked as the engine ranks its own.
struct Locks {
  Mutex<int> attributes{LockSpec{LockRank::kAttributes, "attributes"}, 0};
  Gate writers{LockSpec{LockRank::kWriters, "writers"}};
  Gate other_writers{LockSpec{LockRank::kWriters, "other writers"}};
  RwLock<int> query_maps{LockSpec{LockRank::kQueryMaps, "query_maps"}, 0};
  RwLock<int> allowed_items{LockSpec{LockRank::kAllowedItems, "allowed_items"}, 0};
  RwLock<int> elements{LockSpec{LockRank::kElements, "elements"}, 0};
  Gate nested_writers{LockSpec{LockRank::kWriters, "nested writers", 1}};
  RwLock<int> nested_strings{LockSpec{LockRank::kStrings, "nested strings", 1}, 0};
  RwLock<int> paths{LockSpec{LockRank::kPaths, "paths"}, 0};
  RwLock<int> shard{LockSpec{LockRank::kShard, "shard"}, 0};
};

TEST(LockOrder, EngineOrderPeersAndLeavesPass) {
  Locks l;
  auto a = l.attributes.lock();
  auto w = l.writers.exclusive();
  auto w2 = l.other_writers.exclusive();  // a peer of equal rank
  auto q = l.query_maps.read();
  auto m = l.allowed_items.read();
  auto e = l.elements.write();
  { auto p = l.paths.read(); }  // a leaf, under anything
  auto nw = l.nested_writers.shared();  // a nested engine, after every lock of its parent
  auto ns = l.nested_strings.read();
  auto s = l.shard.write();
  SUCCEED();
}

TEST(LockOrder, OutOfOrderReleasesAndMovedGuardsKeepTheRecordsRight) {
  Locks l;
  {
    std::optional<Gate::Exclusive> first(l.writers.exclusive());
    auto q = l.query_maps.read();
    auto tried = l.attributes.try_lock();  // tried: recorded, below the top
    ASSERT_TRUE(tried.has_value());
    first.reset();  // released below the top
    std::optional<RwLock<int>::ReadGuard> maps(std::move(q));
    maps.reset();  // the highest lock held goes, out of order
    // Only `attributes` is held now: a gate ranks above it.
    auto w = l.other_writers.exclusive();
  }
  // Guards moved by a growing vector, then released oldest first.
  std::vector<std::unique_ptr<RwLock<int>>> peers;
  for (int i = 0; i < 40; ++i) peers.push_back(std::make_unique<RwLock<int>>(LockSpec{LockRank::kNumbers, "peer"}, i));
  {
    auto q = l.query_maps.read();
    std::vector<std::optional<RwLock<int>::ReadGuard>> held;
    for (auto& p : peers) held.emplace_back(p->read());
    for (int i = 0; i < 20; ++i) held[i].reset();
    auto e = l.elements.read();  // above the peers still held
  }
  // Nothing is held any more: the lowest rank may be taken again.
  auto a = l.attributes.lock();
  SUCCEED();
}

// The deliberate wrong-order acquisitions: each aborts, naming both locks.
struct Wrong {
  const char* what;
  void (*acquire)(Locks&);
  const char* message;
};

const Wrong kWrong[] = {
    {"a table before the gate",
     [](Locks& l) {
       auto q = l.query_maps.read();
       auto w = l.writers.shared();
     },
     "blocking on `writers` \\(rank 3, engine depth 0\\) while holding `query_maps` \\(rank 4, engine depth 0\\)"},
    {"an object mutex under an engine lock",
     [](Locks& l) {
       auto w = l.writers.shared();
       auto a = l.attributes.lock();
     },
     "blocking on `attributes` \\(rank 2\\) while holding `writers`"},
    {"the parent engine under its nested engine",
     [](Locks& l) {
       auto n = l.nested_strings.read();
       auto e = l.elements.write();
     },
     "blocking on `elements` \\(rank 10, engine depth 0\\) while holding `nested strings` \\(rank 7, engine depth 1\\)"},
    {"a lock under a leaf",
     [](Locks& l) {
       auto p = l.paths.write();
       auto s = l.shard.read();
     },
     "blocking on `shard` \\(rank 12, leaf\\) while holding the leaf `paths` \\(rank 11, leaf\\)"},
    {"a try under a leaf",
     [](Locks& l) {
       auto s = l.shard.read();
       auto a = l.attributes.try_lock();
     },
     "acquiring `attributes` \\(rank 2\\) while holding the leaf `shard`"},
    {"a tried lock on top does not hide a higher one below it",
     [](Locks& l) {
       auto q = l.query_maps.read();
       auto a = l.attributes.try_lock();
       auto w = l.writers.shared();
     },
     "blocking on `writers` .* while holding `query_maps`"},
    {"a second read of a held lock",
     [](Locks& l) {
       auto q = l.query_maps.read();
       auto again = l.query_maps.read();
     },
     "blocking on `query_maps` .* which this thread already holds as `query_maps`"},
};

TEST(LockOrderDeathTest, WrongOrderAbortsNamingBothLocks) {
  if (!kChecked) GTEST_SKIP() << "the check is compiled out with NDEBUG";
  for (const Wrong& w : kWrong) {
    SCOPED_TRACE(w.what);
    Locks l;
    EXPECT_DEATH(w.acquire(l), w.message);
  }
}

}  // namespace
}  // namespace quillon
