// IdGather: the ids a walk of a StringDictionary meets, in the order of the
// strings rather than of the ids, made into one Bitmap at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/bitmap.h"
#include "core/structures/string_dictionary/id_set.h"

namespace quillon {

// Cost. Gathering is a store per id (a set of one id, a list) or a pointer per
// large bitmap, so a walk that gives up has paid little more than its steps.
// take() sorts the ids (a radix sort, or a bitset where they are dense) and
// writes them straight into roaring's containers through the portable
// serialized form: about half what adding sorted ids one by one costs
// (roaring_bitmap_add_many: 64 ids 0.25 us against 0.40, 4,000 ids 7-8 us
// against 12-17).
// Large sets are ORed in whole at the end. Allocation failure throws
// (std::bad_alloc, InternalFailure).
class IdGather {
 public:
  // A set of more than this many ids held as a bitmap is ORed in whole at
  // take(): it is held by address until then, so it must outlive take()
  // (a walk's sets are the dictionary's, which its lock keeps in place).
  static constexpr uint64_t kCopyAtMost = 64;

  // What gathering a set costs in a walk's budget: one, plus one per id
  // copied, or 8 plus one per 16 ids for a bitmap ORed in whole.
  static size_t cost_of(const IdSet& set) {
    const Bitmap* b = set.bitmap();
    const uint64_t count = b ? b->cardinality() : set.size();
    return b && count > kCopyAtMost ? 8 + count / 16 : 1 + count;
  }

  void add(const IdSet& set) {
    if (const Bitmap* b = set.bitmap(); b && b->cardinality() > kCopyAtMost) {
      bitmaps_.push_back(b);
    } else {
      set.for_each([&](uint32_t id) { append(id); });
    }
  }
  void add(std::span<const uint32_t> ids) {
    for (uint32_t id : ids) append(id);
  }
  // The union of everything added; leaves this gather empty.
  Bitmap take();

 private:
  void append(uint32_t id) {
    if (count_ == ids_.size()) grow();
    ids_[count_++] = id;
    top_ = id > top_ ? id : top_;
  }
  void grow();

  std::vector<uint32_t> ids_;  // the first count_ are gathered ids
  size_t count_ = 0;
  uint32_t top_ = 0;  // the largest of them
  std::vector<const Bitmap*> bitmaps_;
};

// The bitmap of `ascending` ids (duplicates allowed), written container by
// container in roaring's portable serialized form and read back once.
Bitmap bitmap_of_sorted(std::span<const uint32_t> ascending);

}  // namespace quillon
