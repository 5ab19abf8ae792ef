// IdGather: ids met in any order (a walk over values follows the values,
// not the ids; a climb from children to holders follows the children), made
// into one Bitmap at the end. Every answer built from more than a handful of
// ids goes through here: adding them to a roaring bitmap one call at a time
// grows each array container by reallocation (more than half of a 1,000-hit
// question over 1,000,000 objects went to realloc and malloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"

namespace quillon {

// A block of ids lent by this thread's spares, given back when it goes.
// glibc consolidates its fast bins before serving any request of a kilobyte
// or more, so one such block taken and freed by a question sent every small
// block of the next one (roaring's containers, a few dozen a question) down
// its slow path: a 413-hit nested path over 1M objects took 7.8 us, 5.2 with
// the blocks kept. A thread keeps up to two blocks of at most kKeepAtMost ids
// (128 KB in all); larger blocks are freed as usual.
class SpareIds {
 public:
  static constexpr size_t kKeepAtMost = 16000;  // 64,000 bytes: freeing 64 KiB consolidates too

  SpareIds() = default;
  // A block of at least `at_least` ids, not zeroed: the thread's smallest
  // spare that fits, or a new one.
  explicit SpareIds(size_t at_least);
  SpareIds(SpareIds&& other) noexcept
      : block_(std::move(other.block_)), capacity_(std::exchange(other.capacity_, 0)) {}
  SpareIds& operator=(SpareIds&& other) noexcept;
  ~SpareIds() { give_back(); }

  uint32_t* data() const { return block_.get(); }
  size_t capacity() const { return capacity_; }

 private:
  void give_back() noexcept;

  std::unique_ptr<uint32_t[]> block_;
  size_t capacity_ = 0;
};

// Cost. Gathering is a store per id or a pointer per large bitmap, so a walk
// that gives up has paid little more than its steps. take() sorts the ids (a
// radix sort, a bitset where they are dense, nothing when they came in order)
// and writes them straight into one block (OneBlock) when they fit one, else
// into roaring's containers through the portable serialized form: about half
// what adding sorted ids one by one costs (roaring_bitmap_add_many: 64 ids
// 0.25 us against 0.40, 4,000 ids 7-8 us against 12-17). Large bitmaps are
// ORed in whole at the end. Allocation failure throws (std::bad_alloc,
// InternalFailure).
class IdGather {
 public:
  // A bitmap of more than this many ids is ORed in whole at take(): it is
  // held by address until then, so it must outlive take() (a walk's sets
  // belong to the structure walked, which its lock keeps in place).
  static constexpr uint64_t kCopyAtMost = 64;

  IdGather() = default;
  IdGather(const IdGather&) = delete;  // ids_ may point into the gather itself
  IdGather& operator=(const IdGather&) = delete;

  // What gathering a set costs in a walk's budget: one, plus one per id
  // copied, or 8 plus one per 16 ids for a bitmap ORed in whole. `Set` is
  // anything with bitmap() (null unless held as one) and size().
  template <typename Set>
  static size_t cost_of(const Set& set) {
    const Bitmap* b = set.bitmap();
    const uint64_t count = b ? b->cardinality() : set.size();
    return b && count > kCopyAtMost ? 8 + count / 16 : 1 + count;
  }

  void add(uint32_t id) {
    if (count_ == capacity_) grow(1);
    put(id);
  }
  void add(std::span<const uint32_t> ids) {
    reserve(ids.size());
    for (uint32_t id : ids) put(id);
  }
  void add(const Bitmap& b) {
    if (b.cardinality() > kCopyAtMost) {
      bitmaps_.push_back(&b);
    } else {
      b.for_each([&](uint32_t id) { add(id); });
    }
  }
  // A set of the structures' own kinds: `Set` has bitmap() (null unless held
  // as one) and for_each(f).
  template <typename Set>
    requires requires(const Set& s) { s.bitmap(); }
  void add(const Set& set) {
    if (const Bitmap* b = set.bitmap()) {
      add(*b);
    } else {
      set.for_each([&](uint32_t id) { add(id); });
    }
  }
  // The union of everything added; leaves this gather empty.
  Bitmap take();

 private:
  // Stores one id where there is room.
  void put(uint32_t id) {
    ids_[count_++] = id;
    ascending_ &= id >= top_;
    top_ = id > top_ ? id : top_;
  }
  // Room for `more` ids beyond count_.
  void reserve(size_t more) {
    if (capacity_ - count_ < more) grow(more);
  }
  void grow(size_t more);

  // The first kInline ids stay in the gather itself, more in a spare block
  // (see SpareIds).
  static constexpr size_t kInline = 256;
  uint32_t inline_[kInline];
  SpareIds heap_;
  uint32_t* ids_ = inline_;  // the first count_ are gathered ids
  size_t capacity_ = kInline;
  size_t count_ = 0;
  uint32_t top_ = 0;       // the largest of them
  bool ascending_ = true;  // gathered in order (a climb whose holders follow their children): no sort
  std::vector<const Bitmap*> bitmaps_;
};

// The bitmap of `ascending` ids (duplicates allowed), written container by
// container into one block, or in roaring's portable serialized form and
// read back once.
Bitmap bitmap_of_sorted(std::span<const uint32_t> ascending);

// Sorts ids gathered in another order ascending: an LSD radix sort of byte
// digits past a few dozen ids, the digits above the largest id skipped
// (1,427 ids: 5 us against std::sort's 50; 38,000: 0.25 ms against 3.8).
void sort_ids(std::vector<uint32_t>& ids);

}  // namespace quillon
