#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/failure.h"
#include "core/base/hash.h"
#include "core/base/short_string.h"
#include "core/base/sync.h"

namespace quillon {
namespace {

TEST(Bitmap, AlgebraMatchesSetModel) {
  Bitmap a{1, 5, 9, 100000}, b{5, 9, 7};
  EXPECT_EQ((a & b).to_vector(), (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ((a | b).to_vector(), (std::vector<uint32_t>{1, 5, 7, 9, 100000}));
  EXPECT_EQ((a - b).to_vector(), (std::vector<uint32_t>{1, 100000}));
  // The in-place chain goes {1, 100000}, then {1, 3, 100000}, then {1, 3}. It works on a clone
  // because a is checked again afterwards.
  Bitmap c = a.clone();
  c -= b;
  c |= Bitmap{3};
  c &= Bitmap{1, 3};
  EXPECT_EQ(c.to_vector(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(a.cardinality(), 4u);  // clone is independent
  EXPECT_EQ(a.maximum(), 100000u);
  std::vector<uint32_t> seen;
  a.for_each([&](uint32_t id) { seen.push_back(id); });
  EXPECT_EQ(seen, a.to_vector());
  Bitmap d;
  d.assign(a);
  EXPECT_TRUE(d == a);
  d.clear();
  EXPECT_TRUE(d.empty());
}

// A side many times smaller than the other (a conjunction's running result
// against a broad value): every kind of container on the large side (arrays
// of a few and of thousands of ids, bitsets, runs), ids in containers the
// large side does not have and at the edges of its containers and runs, and
// both operands' orders, against a std::set model.
TEST(Bitmap, SkewedIntersectionAndDifferenceMatchModel) {
  std::mt19937 rng(5);
  auto draw = [&](size_t n, uint32_t span) {
    Bitmap b;
    for (size_t i = 0; i < n; ++i) b.add(static_cast<uint32_t>(rng() % span));
    return b;
  };
  struct Case {
    const char* name;
    Bitmap many;
  };
  Case cases[] = {
      {"arrays of thousands", draw(30000, 1u << 20)},
      {"bitsets", draw(400000, 1u << 20)},
      {"runs", Bitmap()},
      {"an array of a few", draw(40, 1u << 16)},
  };
  roaring_bitmap_add_range(cases[2].many.mut(), 1000, 300000);
  roaring_bitmap_add_range(cases[2].many.mut(), 500000, 500100);
  cases[2].many.compact();
  for (Case& c : cases) {
    const std::vector<uint32_t> many = c.many.to_vector();
    const std::set<uint32_t> in_many(many.begin(), many.end());
    for (size_t few_n : {1, 7, 300}) {
      Bitmap few = draw(few_n, 1u << 21);  // some ids past every container of `many`
      for (size_t i = 0; i < few_n / 2; ++i) few.add(many[rng() % many.size()]);
      // The edges of many's containers and runs, and the ids beside them, as
      // many as keep `few` many times smaller than `many`.
      std::vector<uint32_t> edges;
      for (size_t i = 0; i < many.size(); ++i) {
        const bool first = i == 0 || many[i - 1] + 1 != many[i] || many[i - 1] >> 16 != many[i] >> 16;
        const bool last = i + 1 == many.size() || many[i + 1] != many[i] + 1 || many[i + 1] >> 16 != many[i] >> 16;
        if (first || last) edges.push_back(many[i]);
      }
      std::shuffle(edges.begin(), edges.end(), rng);
      for (uint32_t e : edges) {
        if ((few.cardinality() + 3) * 32 > many.size()) break;
        few.add_many(std::vector<uint32_t>{e - 1, e, e + 1});
      }
      std::vector<uint32_t> both, only_few;
      for (uint32_t id : few.to_vector()) (in_many.count(id) ? both : only_few).push_back(id);
      SCOPED_TRACE(::testing::Message() << c.name << ", " << few.cardinality() << " few");
      EXPECT_EQ((few & c.many).to_vector(), both);
      EXPECT_EQ((c.many & few).to_vector(), both);
      EXPECT_EQ((few - c.many).to_vector(), only_few);
      EXPECT_EQ(few.intersects(c.many), !both.empty());
      EXPECT_EQ(c.many.intersects(few), !both.empty());
      EXPECT_FALSE(Bitmap(only_few).intersects(c.many));
      Bitmap in_place = few.clone();
      in_place &= c.many;
      EXPECT_EQ(in_place.to_vector(), both);
      Bitmap other_way = c.many.clone();
      other_way &= few;
      EXPECT_EQ(other_way.to_vector(), both);
      Bitmap less = few.clone();
      less -= c.many;
      EXPECT_EQ(less.to_vector(), only_few);
    }
  }
}

TEST(Bitmap, ForEachCrossesBatchBoundaries) {
  Bitmap a;
  // 1000 ids take three full batches of 256 and a last one of 232, whose short count ends the
  // loop.
  for (uint32_t i = 0; i < 1000; ++i) a.add(i * 3);
  uint32_t n = 0;
  a.for_each([&](uint32_t id) { EXPECT_EQ(id, n++ * 3); });
  EXPECT_EQ(n, 1000u);
}

// A one-block bitmap (a small answer, a copy of a small set) reads as the
// same set as roaring's form, and every change made to it (each mutator, the
// in-place operators on either side, a roaring function through mut())
// gives what the same change gives on roaring's form; ASan checks that the
// block is freed once and never written past. Copies that hold a bitset or
// pass the size limit stay in roaring's form.
TEST(Bitmap, OneBlockReadsAndChangesAsRoaringsForm) {
  std::vector<uint32_t> spread;  // array containers: 40 ids in each of 9
  for (uint32_t k = 0; k < 9; ++k)
    for (uint32_t i = 0; i < 40; ++i) spread.push_back(k * 65'536 + i * 97);
  Bitmap runs;  // runs, as a compacted range is held
  roaring_bitmap_add_range(runs.mut(), 70'000, 200'000);
  runs.compact();
  using Change = void (*)(Bitmap&);
  const std::pair<const char*, Change> changes[] = {
      {"add", [](Bitmap& b) { b.add(5); }},
      {"add_many", [](Bitmap& b) { b.add_many(std::vector<uint32_t>{1, 65'537, 900'000}); }},
      {"remove", [](Bitmap& b) { b.remove(97); }},
      {"clear", [](Bitmap& b) { b.clear(); }},
      {"compact", [](Bitmap& b) { b.compact(); }},
      {"|=", [](Bitmap& b) { b |= Bitmap{3, 194, 300'000}; }},
      {"&=", [](Bitmap& b) { b &= Bitmap{0, 97, 70'000, 131'072}; }},
      {"-=", [](Bitmap& b) { b -= Bitmap{0, 97, 70'001}; }},
      {"assign", [](Bitmap& b) { b.assign(Bitmap{8, 9}); }},
      {"through mut()", [](Bitmap& b) { roaring_bitmap_add_range(b.mut(), 10, 20); }},
  };
  const Bitmap sources[] = {Bitmap(spread), runs.clone()};
  for (const Bitmap& source : sources) {
    const std::vector<uint32_t> ids = source.to_vector();
    for (const auto& [name, change] : changes) {
      Bitmap block = source.clone();
      ASSERT_TRUE(block.one_block()) << name;
      Bitmap roarings(ids);
      ASSERT_FALSE(roarings.one_block());
      EXPECT_EQ(block.to_vector(), ids) << name;
      EXPECT_EQ(block.cardinality(), ids.size());
      EXPECT_EQ(block.maximum(), ids.back());
      EXPECT_LT(block.heap_bytes(), roarings.heap_bytes());
      change(block);
      change(roarings);
      EXPECT_EQ(block.to_vector(), roarings.to_vector()) << name;
    }
    // Either side of a binary operation, and a copy of a copy.
    const Bitmap block = source.clone();
    EXPECT_EQ((block & runs).to_vector(), (Bitmap(ids) & runs).to_vector());
    Bitmap other(ids);
    other |= block;
    other -= block.clone();
    EXPECT_TRUE(other.empty());
  }
  Bitmap dense;
  for (uint32_t i = 0; i < 10'000; i += 2) dense.add(i);  // a bitset
  EXPECT_FALSE(dense.clone().one_block());
  Bitmap large;
  for (uint32_t i = 0; i < 20'000; ++i) large.add(i * 3);  // arrays past the size limit
  EXPECT_FALSE(large.clone().one_block());
  EXPECT_TRUE(large.clone() == large);
  // Every empty bitmap shares one handle: none costs a heap block, and a
  // change to one (or to a moved-from one) leaves the others empty.
  Bitmap a, b;
  EXPECT_EQ(a.heap_bytes() + Bitmap().clone().heap_bytes(), 0u);
  a.add(7);
  Bitmap moved = std::move(a);
  a.add(3);
  a |= Bitmap{5};
  EXPECT_EQ(a.to_vector(), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(moved.to_vector(), (std::vector<uint32_t>{7}));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(Bitmap().empty());
}

// covers answers from container heads: true only where each of r's
// containers lies inside one run here, and never for an id missing here.
TEST(Bitmap, CoversOnlyWhatRunsHoldAndNeverAMissingId) {
  auto range = [](uint32_t lo, uint32_t hi) {
    std::vector<uint32_t> ids;
    for (uint32_t id = lo; id <= hi; ++id) ids.push_back(id);
    return ids;
  };
  auto with = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint32_t> gap = range(1, 100'000);
  gap.erase(gap.begin() + 70'000);  // id 70,001
  // Reused ids: stretches with gaps between them in every container.
  const std::vector<uint32_t> stretches = with(with(range(10, 30'000), range(30'100, 65'535)), range(70'000, 90'000));
  struct Case {
    const char* name;
    std::vector<uint32_t> base;
    bool compact;
    std::vector<uint32_t> r;
    bool covered;
    bool r_as_runs = false;
  };
  const Case cases[] = {
      {"nothing is covered by anything", {}, true, {}, true},
      {"inside one run over two containers", range(1, 100'000), true, {5, 70'000, 99'999}, true},
      {"the same members not compacted", range(1, 100'000), false, {5, 70'000}, false},
      {"an id past the run", range(1, 1'000), true, {5, 2'000}, false},
      {"a span over a gap, though the gap's id is not asked", gap, true, {69'000, 71'000}, false},
      {"either side of the gap, each container in one run", gap, true, {65'000, 72'000, 99'000}, true},
      {"a container missing here", with(range(1, 65'535), range(131'072, 140'000)), true, {70'000}, false},
      {"stretches, one per container asked", stretches, true, {31'000, 60'000, 75'000}, true},
      {"stretches, a container's span over two", stretches, true, {20'000, 31'000}, false},
      {"a dense answer (a bitset) is not told", range(1, 100'000), true, range(1, 10'000), false},
      {"an answer held as runs", range(1, 100'000), true, range(10, 60'000), true, true},
  };
  for (const Case& c : cases) {
    Bitmap base(c.base);
    if (c.compact) base.compact();
    Bitmap r(c.r);
    if (c.r_as_runs) r.compact();
    ASSERT_EQ(base.covers(r), c.covered) << c.name;
    if (c.covered) EXPECT_EQ((r - base).cardinality(), 0u) << c.name;
  }
  // Sound on random shapes: covered means a subset.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint32_t> base_ids, r_ids;
    for (uint32_t at = rng() % 1'000; at < 300'000; at += 1 + rng() % 20'000) {
      const uint32_t len = rng() % 30'000;
      for (uint32_t id = at; id < at + len; ++id) base_ids.push_back(id);
      at += len;
    }
    for (int k = 0, n = 1 + static_cast<int>(rng() % 40); k < n; ++k) r_ids.push_back(rng() % 320'000);
    Bitmap base(base_ids), r(r_ids);
    base.compact();
    if (base.covers(r)) ASSERT_EQ((r - base).cardinality(), 0u) << "round " << round;
  }
}

TEST(Locks, FailureWhileHeldPoisonsForEveryLaterAcquisition) {
  Mutex<int> m(LockSpec{LockRank::kAttributes, "m"}, 1);
  // The guard is destroyed while the exception unwinds, and that is what marks the mutex as
  // poisoned.
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 2;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  // A plain try block is used because the text matters too: the caller's message must become the
  // text of the failure.
  try {
    m.lock("cannot read from indexable");
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "cannot read from indexable");
  }
  // Poison is reported by throwing even here, whereas a lock that is merely busy gives an empty
  // optional.
  EXPECT_THROW(m.try_lock(), InternalFailure);

  RwLock<int> rw(LockSpec{LockRank::kItems, "rw"}, 0);
  EXPECT_THROW(
      {
        auto g = rw.read();
        throw std::runtime_error("a failing reader");
      },
      std::runtime_error);
  EXPECT_FALSE(rw.poisoned());  // readers change nothing
  EXPECT_THROW(
      {
        auto g = rw.write();
        throw std::runtime_error("a failing writer");
      },
      std::runtime_error);
  EXPECT_THROW(rw.write(), InternalFailure);
  EXPECT_THROW(rw.read(), InternalFailure);
}

TEST(Locks, NormalReleaseDoesNotPoison) {
  RwLock<int> rw(LockSpec{LockRank::kItems, "rw"}, 0);
  { *rw.write() = 3; }
  {
    auto r1 = rw.read();
    EXPECT_EQ(*r1, 3);
  }
  EXPECT_FALSE(rw.poisoned());
  Mutex<int> m(LockSpec{LockRank::kAttributes, "m"}, 0);
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    // The first guard is still alive in g, so this attempt fails without blocking. After the scope
    // ends the same call succeeds.
    EXPECT_FALSE(m.try_lock().has_value());  // busy
  }
  EXPECT_TRUE(m.try_lock().has_value());
}

// The one-word locks against what a lock promises: a writer alone, readers
// together, try-acquisitions that fail while held, and no waiter left asleep
// (the test would hang) under threads that read, write and try at random.
TEST(Locks, WordLocksExcludeAsLocksMust) {
  WordRwLock rw;
  WordLock mu;
  std::atomic<int> readers{0}, writers{0}, inside{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Xorshift stays at zero once it gets there, so each thread needs a nonzero seed. An odd
      // constant times 1 to 6 cannot wrap to zero.
      uint32_t x = 2654435761u * (t + 1);
      for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // About a quarter of the rounds write and a quarter try to read. A failed try falls
        // through to the blocking read, so it still waits for the lock.
        if (x % 4 == 0) {
          rw.lock();
          // fetch_add returns the count before this thread, so anything but 0 means a second
          // writer is inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
          writers.fetch_sub(1);
          rw.unlock();
        } else if (x % 4 == 1 && rw.try_lock_shared()) {
          if (writers.load() != 0) broken = true;
          rw.unlock_shared();
        } else {
          rw.lock_shared();
          readers.fetch_add(1);
          if (writers.load() != 0) broken = true;
          readers.fetch_sub(1);
          rw.unlock_shared();
        }
        // The shared lock is already released, so no thread holds both. The guard lives to the end
        // of the round, after `inside` has gone back down.
        std::lock_guard<WordLock> g(mu);
        if (inside.fetch_add(1) != 0) broken = true;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(broken.load());
  rw.lock_shared();
  EXPECT_FALSE(rw.try_lock());
  EXPECT_TRUE(rw.try_lock_shared());
  // Two shares are held, one from lock_shared and one from the try, so two releases are needed
  // before the exclusive lock below can be taken.
  rw.unlock_shared();
  rw.unlock_shared();
  rw.lock();
  EXPECT_FALSE(rw.try_lock_shared());
  EXPECT_FALSE(rw.try_lock());
  rw.unlock();
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

TEST(ShortString, InlineUpTo23BytesSharedBeyond) {
  std::string s23(23, 'a'), s24(24, 'b');
  ShortString a(s23), b(s24);
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  EXPECT_EQ(a.view(), s23);
  EXPECT_EQ(b.view(), s24);
  ShortString c = b;
  // Equal data pointers show that the 24-byte text was not duplicated. The move below must then
  // leave c empty.
  EXPECT_EQ(c.data(), b.data());  // copies share the heap text
  ShortString d = std::move(c);
  EXPECT_EQ(d.view(), s24);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(ShortString("").size(), 0u);
  EXPECT_EQ(ShortString("x"), ShortString(std::string_view("x")));
}

TEST(Hash, DigestDependsOnEveryByteAndLength) {
  std::set<uint64_t> seen;
  // The empty string hashes just its length word, 0, and digests to 0. The other 39 lengths must
  // differ from it and from each other.
  for (int n = 0; n < 40; ++n) seen.insert(digest_bytes(std::string(n, 'a')));
  EXPECT_EQ(seen.size(), 40u);
  // Nine bytes make one full chunk and a one-byte tail, so these two differ in the tail word
  // alone.
  EXPECT_NE(digest_bytes("abcdefgh1"), digest_bytes("abcdefgh2"));
  EXPECT_EQ(digest_bytes("same"), digest_bytes(std::string("same")));
}

}  // namespace
}  // namespace quillon
