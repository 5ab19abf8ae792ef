// BooleanBitmap: the index of one attribute's boolean values, one buffered
// bitmap of the ids whose value is true and one of those whose value is false.
#pragma once

#include <cstddef>

#include "core/base/bitmap.h"
#include "core/structures/buffered_bitmap/buffered_bitmap.h"

namespace quillon {

// Guarded by the owning QueryMap's `bools` lock. An id sits in at most one of
// the two parts; the owner removes the old value before adding a new one.
class BooleanBitmap {
 public:
  BufferedBitmap<128> true_ids;
  BufferedBitmap<128> false_ids;

  BufferedBitmap<128>& part(bool value) { return value ? true_ids : false_ids; }
  const BufferedBitmap<128>& part(bool value) const { return value ? true_ids : false_ids; }

  // True when neither part holds an id, staged or not.
  bool is_empty() const {
    return true_ids.bitmap().empty() && false_ids.bitmap().empty() && true_ids.staged() == 0 &&
           false_ids.staged() == 0;
  }

  void flush() {
    true_ids.flush();
    false_ids.flush();
  }

  // Keeps only the ids of keep in both parts (reduction).
  void retain(const Bitmap& keep) {
    true_ids.bitmap() &= keep;
    false_ids.bitmap() &= keep;
  }

  // Unites other's bitmaps into this one's (index union). Staged ids of other
  // are not read: nothing is staged outside a bulk load.
  void merge_from(const BooleanBitmap& other) {
    if (&other == this) return;
    true_ids.bitmap() |= other.true_ids.bitmap();
    false_ids.bitmap() |= other.false_ids.bitmap();
  }

  size_t memory_bytes() const { return true_ids.memory_bytes() + false_ids.memory_bytes(); }
};

}  // namespace quillon
