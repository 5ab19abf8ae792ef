// HybridSet: the id set of one exact value. Most values are held by one to
// three objects, so the set keeps up to four ids in a CenteredArray and only
// moves to a roaring bitmap once it grows. It sits by value in hash-map slots,
// so it is kept at 24 bytes: 20 bytes of payload storage and a tag byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "core/base/bitmap.h"
#include "core/structures/centered_array/centered_array.h"

namespace quillon {

// Variants (the tag order is fixed):
//   Empty  - no representation yet: the default value, and a set taken out of
//            its slot for a moment. Owns nothing.
//   Small  - a CenteredArray<4> stored inline. Owns nothing on the heap.
//            `add` alone never leaves 4 ids here (the fourth id makes it
//            Large); `merge` and `retain_in` may.
//   Medium - an owned heap box holding a CenteredArray<4>. `add` never
//            creates one; `merge` keeps an array union boxed when either side
//            is Medium, and `medium_of` builds one.
//   Large  - an owned roaring bitmap, any number of ids (including none).
// A set never goes back to a smaller variant: removals keep the variant, so a
// Large set can be empty and an array variant can hold 0 ids.
//
// No lock of its own: it is mutated under the write lock of the exact-value
// shard that holds it, and copied under that shard's read lock.
class HybridSet {
 public:
  enum class Kind : uint8_t { Empty, Small, Medium, Large };
  using Array = CenteredArray<4>;

  HybridSet() noexcept : kind_(Kind::Empty) {}
  // A Small set holding only `id`: a brand-new exact-value entry.
  static HybridSet single(uint32_t id);
  // A Medium set holding `ascending` packed from slot 0 (at most 4 strictly
  // ascending ids; more fail with "CenteredArray full"). `add` and `merge`
  // only ever reach Medium from another Medium, so this is the way in.
  static HybridSet medium_of(std::span<const uint32_t> ascending);

  // Deep copies: a Medium copy gets a new box, a Large copy a new bitmap.
  HybridSet(const HybridSet& other);
  HybridSet& operator=(const HybridSet& other);
  // Moves leave `other` Empty.
  HybridSet(HybridSet&& other) noexcept;
  HybridSet& operator=(HybridSet&& other) noexcept;
  ~HybridSet() { destroy(); }

  Kind kind() const { return kind_; }

  // Adds `id`. An array holding 3 ids (Small) or 4 ids (Medium) becomes Large
  // first: one add-many of its ids, then `id` — even when `id` is already held,
  // so a Small set of 3 ids given one of them again becomes a Large set of 3.
  void add(uint32_t id);

  // Removes `id` (absent ids are ignored); the variant stays.
  // Fails with "called remove on Empty" on an Empty set, which is unchanged.
  void remove(uint32_t id);

  // True when no id is held. Fails with "called is_empty on Empty" on an Empty
  // set: stored sets are never Empty, so asking means the slot is corrupt.
  bool is_empty() const;

  bool contains(uint32_t id) const;
  // Number of ids; 0 for Empty.
  size_t size() const;

  // A new bitmap with the ids (an empty one for Empty).
  Bitmap to_bitmap() const;
  // The ids as a bitmap, handing over a Large set's own bitmap without a copy.
  // The set is left Empty.
  Bitmap into_bitmap() &&;

  // Keeps only the ids that `keep` holds. Small stays Small (re-inserted from
  // an empty array), Medium stays Medium (ids packed from slot 0), Large is
  // intersected in place, Empty stays Empty.
  void retain_in(const Bitmap& keep);

  // Becomes the union of both sets. Array variants are combined while the
  // plain sum of their sizes is at most 4 (shared ids are not subtracted: two
  // sets of 3 ids become Large even if they share ids); Small + Small stays
  // Small, any other array pair gives Medium; everything else gives Large.
  // `other` is consumed: its box or bitmap is reused where it can be.
  void merge(HybridSet other);

  // The array of a Small or Medium set; nullptr for Empty and Large.
  const Array* array() const {
    switch (kind_) {
      case Kind::Small: return &small();
      case Kind::Medium: return medium().get();
      default: return nullptr;
    }
  }

  // The bitmap of a Large set; nullptr for the other variants.
  const Bitmap* bitmap() const { return kind_ == Kind::Large ? &large() : nullptr; }

  // Heap bytes beyond the set itself: a Medium set's box, a Large set's bitmap.
  size_t heap_bytes() const {
    switch (kind_) {
      case Kind::Medium: return malloc_block_bytes(sizeof(Array));
      case Kind::Large: return large().heap_bytes();
      default: return 0;
    }
  }

  // Calls f(id) for every id in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    if (kind_ == Kind::Large) {
      large().for_each(f);
    } else if (const Array* a = array()) {
      for (uint32_t id : a->slice()) f(id);
    }
  }

 private:
  using Box = std::unique_ptr<Array>;

  // The payload lives in raw storage rather than a union so that the tag can
  // take the padding after the 20-byte array: a union of the array and an
  // 8-aligned pointer would round up to 24 and push the tag to 32 bytes total.
  Array& small() { return *std::launder(reinterpret_cast<Array*>(storage_)); }
  const Array& small() const { return *std::launder(reinterpret_cast<const Array*>(storage_)); }
  Box& medium() { return *std::launder(reinterpret_cast<Box*>(storage_)); }
  const Box& medium() const { return *std::launder(reinterpret_cast<const Box*>(storage_)); }
  Bitmap& large() { return *std::launder(reinterpret_cast<Bitmap*>(storage_)); }
  const Bitmap& large() const { return *std::launder(reinterpret_cast<const Bitmap*>(storage_)); }

  // Replace the payload. They cannot fail: callers build the new payload (which
  // may throw) first, so a failure leaves the set as it was.
  void become_small(const Array& a) noexcept;
  void become_medium(Box box) noexcept;
  void become_large(Bitmap bitmap) noexcept;
  void destroy() noexcept;
  void move_from(HybridSet& other) noexcept;
  // Array -> Large: one add-many of the held ids, then `id`.
  void promote(std::span<const uint32_t> held, uint32_t id);

  alignas(8) unsigned char storage_[sizeof(Array)];
  Kind kind_;
};

// Keeps only the ids `keep` holds in every set of `map` (any map whose
// values are HybridSets) and erases the entries left empty (reduction).
template <typename Map>
void retain_sets_in(Map& map, const Bitmap& keep) {
  for (auto it = map.begin(); it != map.end();) {
    it->second.retain_in(keep);
    if (it->second.is_empty()) {
      map.erase(it++);
    } else {
      ++it;
    }
  }
}

static_assert(sizeof(HybridSet) <= 24, "HybridSet sits by value in hash-map slots");
static_assert(sizeof(CenteredArray<4>) >= sizeof(std::unique_ptr<CenteredArray<4>>));
static_assert(sizeof(CenteredArray<4>) >= sizeof(Bitmap));

}  // namespace quillon
