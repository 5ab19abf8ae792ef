// Mutex and reader-writer lock wrappers that stay poisoned once an exception
// unwinds through a guard with write access: the data they protect may be
// half-updated, so every later acquisition throws InternalFailure instead of
// handing it out. Read guards never poison (a reader changes nothing).
//
// Every acquisition goes through an RAII guard; there is no manual unlock.
// Every lock is given its rank where it is declared (core/base/lock_rank.h);
// builds without NDEBUG check each acquisition against it
// (core/base/lock_order.h), builds with NDEBUG carry nothing for it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "core/base/failure.h"
#include "core/base/lock_order.h"
#include "core/base/lock_rank.h"

namespace quillon {

namespace sync_detail {

// A guard's `->` on a value that has its own (Lazy<T>, core/base/lazy.h)
// reaches what that value points to: `guard->member`.
template <typename T>
concept ChainsArrow = requires { typename T::chains_arrow; };

template <typename T>
decltype(auto) arrow(T& value) {
  if constexpr (ChainsArrow<std::remove_const_t<T>>) {
    return static_cast<T&>(value);
  } else {
    return &value;
  }
}

// Remembers how many exceptions were in flight when a guard was made; if more
// are in flight when it is destroyed, the guard is being unwound by a failure.
class UnwindWatch {
 public:
  UnwindWatch() : depth_(std::uncaught_exceptions()) {}
  bool failing() const { return std::uncaught_exceptions() > depth_; }

 private:
  int depth_;
};

// The guard of an exclusive hold (a Mutex's lock, an RwLock's write lock).
// A failure that unwinds through it may have left the value half-updated,
// so releasing it then poisons the lock.
template <typename Lock, typename T>
class ExclusiveGuard {
 public:
  ExclusiveGuard(ExclusiveGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), held_(std::move(other.held_)) {}
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
  ~ExclusiveGuard() {
    if (owner_ == nullptr) return;
    if (watch_.failing()) owner_->poisoned_.store(true, std::memory_order_release);
    owner_->mu_.unlock();
  }
  T& operator*() const { return owner_->value_; }
  decltype(auto) operator->() const { return sync_detail::arrow(owner_->value_); }

 private:
  friend Lock;
  explicit ExclusiveGuard(Lock* owner) : owner_(owner) { held_.acquired(owner->tag_, owner); }
  Lock* owner_;
  UnwindWatch watch_;
  [[no_unique_address]] lock_order::Held held_;
};

}  // namespace sync_detail

// A lock in one 32-bit word, for state kept per object, where a std::mutex
// (40 bytes) would cost more than a small object's attributes. 0: free,
// 1: held, 2: held with waiters. Uncontended, locking is one compare-exchange
// and unlocking one exchange; a contended lock waits on the word (a futex on
// Linux) and an unlock that saw waiters wakes one.
class WordLock {
 public:
  void lock() {
    uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    while (word_.exchange(2, std::memory_order_acquire) != 0) word_.wait(2, std::memory_order_relaxed);
  }
  bool try_lock() {
    uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2) word_.notify_one();
  }

 private:
  std::atomic<uint32_t> word_{0};
};

// A reader-writer lock in one 32-bit word: the count of readers, a bit for
// a writer holding it and a bit for a writer waiting, which keeps new readers
// out so that writers are not starved (as std::shared_mutex on glibc does:
// a reader must never read-lock twice). For locks kept per attribute
// (several per QueryMap), where std::shared_mutex's 56 bytes each made up a
// third of what an attribute holding one value cost. Uncontended, each
// acquisition and release is one atomic operation; waiting is on the word
// (a futex on Linux); a release that may leave waiters wakes them all, and
// each checks again.
class WordRwLock {
 public:
  void lock_shared() {
    for (;;) {
      uint32_t s = word_.load(std::memory_order_relaxed);
      if ((s & kWriterBits) == 0) {
        if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      word_.wait(s, std::memory_order_relaxed);
    }
  }
  bool try_lock_shared() {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while ((s & kWriterBits) == 0) {
      if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() {
    const uint32_t before = word_.fetch_sub(1, std::memory_order_release);
    if ((before & kReaders) == 1 && (before & kWriterWaiting)) word_.notify_all();
  }
  void lock() {
    for (;;) {
      uint32_t s = word_.load(std::memory_order_relaxed);
      if ((s & (kReaders | kWriter)) == 0) {
        // Free (perhaps with writers waiting, this one among them): take it.
        if (word_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if ((s & kWriterWaiting) == 0 &&
          !word_.compare_exchange_weak(s, s | kWriterWaiting, std::memory_order_relaxed, std::memory_order_relaxed))
        continue;
      word_.wait(s | kWriterWaiting, std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while ((s & (kReaders | kWriter)) == 0) {
      if (word_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock() {
    // Waiting writers cleared their mark when one of them took the lock;
    // every waiter wakes and marks again if it must still wait.
    word_.store(0, std::memory_order_release);
    word_.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWriterWaiting = 1u << 30;
  static constexpr uint32_t kWriterBits = kWriter | kWriterWaiting;
  static constexpr uint32_t kReaders = kWriterWaiting - 1;
  std::atomic<uint32_t> word_{0};
};

// A poisonable mutex guarding a value of type T. `Lock` is std::mutex, or
// WordLock where the mutex is kept per object.
template <typename T, typename Lock = std::mutex>
class Mutex {
 public:
  using Guard = sync_detail::ExclusiveGuard<Mutex, T>;

  template <typename... Args>
  explicit Mutex(const LockSpec& spec, Args&&... args) : tag_(spec), value_(std::forward<Args>(args)...) {}

  // Blocks. Throws InternalFailure(poisoned_message) if the mutex is poisoned.
  Guard lock(const char* poisoned_message = kPoisonedLock) {
    lock_order::check_blocking(tag_, this);
    mu_.lock();
    return checked(poisoned_message);
  }

  // Never blocks: empty when another thread holds the mutex.
  std::optional<Guard> try_lock(const char* poisoned_message = kPoisonedLock) {
    if (!mu_.try_lock()) return std::nullopt;
    return checked(poisoned_message);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // The value without the lock, for a reader that holds another lock every
  // writer of the value also holds while it writes (an object's attributes:
  // the GIL). Throws InternalFailure(poisoned_message) if poisoned.
  const T& read_under_writers_lock(const char* poisoned_message = kPoisonedLock) const {
    if (poisoned()) fail(poisoned_message);
    return value_;
  }

 private:
  friend Guard;
  Guard checked(const char* poisoned_message) {
    if (poisoned()) {
      mu_.unlock();
      fail(poisoned_message);
    }
    return Guard(this);
  }

  Lock mu_;
  std::atomic<bool> poisoned_{false};
  [[no_unique_address]] const lock_order::Tag tag_;
  T value_;
};

// A poisonable reader-writer lock guarding a value of type T.
// A thread must never take a second read lock on a lock it already reads:
// with a writer queued, the second request may wait forever.
template <typename T, typename Lock = std::shared_mutex>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), held_(std::move(other.held_)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    // A reader cannot leave the data half-updated, so a failure while
    // reading does not poison the lock.
    ~ReadGuard() {
      if (owner_ != nullptr) owner_->mu_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    decltype(auto) operator->() const { return sync_detail::arrow(std::as_const(owner_->value_)); }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* owner) : owner_(owner) { held_.acquired(owner->tag_, owner); }
    RwLock* owner_;
    [[no_unique_address]] lock_order::Held held_;
  };

  using WriteGuard = sync_detail::ExclusiveGuard<RwLock, T>;

  template <typename... Args>
  explicit RwLock(const LockSpec& spec, Args&&... args) : tag_(spec), value_(std::forward<Args>(args)...) {}

  // const: reading through a const owner is the common case (evaluation).
  ReadGuard read(const char* poisoned_message = kPoisonedLock) const {
    auto* self = const_cast<RwLock*>(this);
    lock_order::check_blocking(tag_, self);
    self->mu_.lock_shared();
    if (poisoned()) {
      self->mu_.unlock_shared();
      fail(poisoned_message);
    }
    return ReadGuard(self);
  }

  // A read lock if one is free now (never waits), for code that must not
  // block (the collector's traversal, with the GIL held). No value when a
  // writer holds the lock, or when the lock is poisoned.
  std::optional<ReadGuard> try_read() const {
    auto* self = const_cast<RwLock*>(this);
    if (!self->mu_.try_lock_shared()) return std::nullopt;
    if (poisoned()) {
      self->mu_.unlock_shared();
      return std::nullopt;
    }
    return ReadGuard(self);
  }

  WriteGuard write(const char* poisoned_message = kPoisonedLock) {
    lock_order::check_blocking(tag_, this);
    mu_.lock();
    if (poisoned()) {
      mu_.unlock();
      fail(poisoned_message);
    }
    return WriteGuard(this);
  }

  std::optional<WriteGuard> try_write(const char* poisoned_message = kPoisonedLock) {
    if (!mu_.try_lock()) return std::nullopt;
    if (poisoned()) {
      mu_.unlock();
      fail(poisoned_message);
    }
    return WriteGuard(this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend WriteGuard;
  Lock mu_;
  std::atomic<bool> poisoned_{false};
  [[no_unique_address]] const lock_order::Tag tag_;
  T value_;
};

// A lock that guards no data, only the right to run: shared holders run
// together, an exclusive holder runs alone. A failure that unwinds through
// an exclusive holder poisons it, as through a write guard.
class Gate {
  struct Nothing {};

 public:
  using Shared = RwLock<Nothing>::ReadGuard;
  using Exclusive = RwLock<Nothing>::WriteGuard;

  explicit Gate(const LockSpec& spec) : lock_(spec) {}

  Shared shared(const char* poisoned_message = kPoisonedLock) { return lock_.read(poisoned_message); }
  Exclusive exclusive(const char* poisoned_message = kPoisonedLock) { return lock_.write(poisoned_message); }

 private:
  RwLock<Nothing> lock_;
};

}  // namespace quillon
