// Mutex and reader-writer lock wrappers that stay poisoned once an exception
// unwinds through a guard with write access: the data they protect may be
// half-updated, so every later acquisition throws InternalFailure instead of
// handing it out. Read guards never poison (a reader changes nothing).
//
// Every acquisition goes through an RAII guard; there is no manual unlock.
// The lock order of the engine is written next to the lock members that use
// these types (see core/index.h and indexable.h).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/base/failure.h"

namespace quillon {

namespace sync_detail {

// Remembers how many exceptions were in flight when a guard was made; if more
// are in flight when it is destroyed, the guard is being unwound by a failure.
class UnwindWatch {
 public:
  UnwindWatch() : depth_(std::uncaught_exceptions()) {}
  bool failing() const { return std::uncaught_exceptions() > depth_; }

 private:
  int depth_;
};

}  // namespace sync_detail

// A poisonable mutex guarding a value of type T.
template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (watch_.failing()) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mu_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner) {}
    Mutex* owner_;
    sync_detail::UnwindWatch watch_;
  };

  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Blocks. Throws InternalFailure(poisoned_message) if the mutex is poisoned.
  Guard lock(const char* poisoned_message = kPoisonedLock) {
    mu_.lock();
    return checked(poisoned_message);
  }

  // Never blocks: empty when another thread holds the mutex.
  std::optional<Guard> try_lock(const char* poisoned_message = kPoisonedLock) {
    if (!mu_.try_lock()) return std::nullopt;
    return checked(poisoned_message);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  Guard checked(const char* poisoned_message) {
    if (poisoned()) {
      mu_.unlock();
      fail(poisoned_message);
    }
    return Guard(this);
  }

  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A poisonable reader-writer lock guarding a value of type T.
// A thread must never take a second read lock on a lock it already reads:
// with a writer queued, the second request may wait forever.
template <typename T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    // A reader cannot leave the data half-updated, so a failure while
    // reading does not poison the lock.
    ~ReadGuard() {
      if (owner_ != nullptr) owner_->mu_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* owner) : owner_(owner) {}
    RwLock* owner_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ == nullptr) return;
      if (watch_.failing()) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mu_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner) : owner_(owner) {}
    RwLock* owner_;
    sync_detail::UnwindWatch watch_;
  };

  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // const: reading through a const owner is the common case (evaluation).
  ReadGuard read(const char* poisoned_message = kPoisonedLock) const {
    auto* self = const_cast<RwLock*>(this);
    self->mu_.lock_shared();
    if (poisoned()) {
      self->mu_.unlock_shared();
      fail(poisoned_message);
    }
    return ReadGuard(self);
  }

  WriteGuard write(const char* poisoned_message = kPoisonedLock) {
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
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace quillon
