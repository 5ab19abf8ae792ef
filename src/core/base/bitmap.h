// Bitmap: an owning, move-only handle to a CRoaring bitmap of 32-bit ids, the
// currency of every id set in the engine. Copies are explicit (clone) because
// they allocate; allocation failure inside CRoaring ends the operation with
// InternalFailure.
#pragma once

#include <roaring/roaring.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quillon {

// Bytes glibc's malloc takes for a block of `requested` bytes (0 for none):
// the rounding every heap_bytes()/memory_bytes() estimate applies per block.
size_t malloc_block_bytes(size_t requested);

class Bitmap {
 public:
  Bitmap();  // empty, created with capacity 0
  Bitmap(std::initializer_list<uint32_t> ids);
  explicit Bitmap(std::span<const uint32_t> ids);
  Bitmap(Bitmap&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
  Bitmap& operator=(Bitmap&& other) noexcept {
    std::swap(r_, other.r_);
    return *this;
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap();

  Bitmap clone() const;
  // Makes this bitmap hold exactly the ids of other, reusing its storage.
  void assign(const Bitmap& other);

  void add(uint32_t id) { roaring_bitmap_add(raw(), id); }
  void add_many(std::span<const uint32_t> ids) {
    if (!ids.empty()) roaring_bitmap_add_many(raw(), ids.size(), ids.data());
  }
  void remove(uint32_t id) { roaring_bitmap_remove(raw(), id); }
  bool contains(uint32_t id) const { return roaring_bitmap_contains(raw(), id); }
  uint64_t cardinality() const { return roaring_bitmap_get_cardinality(raw()); }
  bool empty() const { return roaring_bitmap_is_empty(raw()); }
  // Smallest id; UINT32_MAX for an empty bitmap.
  uint32_t minimum() const { return roaring_bitmap_minimum(raw()); }
  // Largest id; 0 for an empty bitmap.
  uint32_t maximum() const { return roaring_bitmap_maximum(raw()); }
  void clear() { roaring_bitmap_clear(raw()); }
  // Stores runs of consecutive ids as runs and gives spare capacity back:
  // what a bitmap written id by id keeps after its ids were removed or
  // moved (a bulk load's ranges come out as runs already). O(size).
  void compact() {
    roaring_bitmap_run_optimize(raw());
    roaring_bitmap_shrink_to_fit(raw());
  }

  Bitmap& operator|=(const Bitmap& o) {
    roaring_bitmap_or_inplace(raw(), o.raw());
    return *this;
  }
  Bitmap& operator&=(const Bitmap& o) {
    roaring_bitmap_and_inplace(raw(), o.raw());
    return *this;
  }
  Bitmap& operator-=(const Bitmap& o) {
    roaring_bitmap_andnot_inplace(raw(), o.raw());
    return *this;
  }
  friend Bitmap operator&(const Bitmap& a, const Bitmap& b);
  friend Bitmap operator|(const Bitmap& a, const Bitmap& b);
  friend Bitmap operator-(const Bitmap& a, const Bitmap& b);
  bool intersects(const Bitmap& o) const { return roaring_bitmap_intersect(raw(), o.raw()); }
  bool operator==(const Bitmap& o) const { return roaring_bitmap_equals(raw(), o.raw()); }

  // Ascending ids.
  std::vector<uint32_t> to_vector() const;

  // Calls f(id) for every id in ascending order, reading ids in batches.
  template <typename F>
  void for_each(F&& f) const {
    roaring_uint32_iterator_t it;
    roaring_init_iterator(raw(), &it);
    uint32_t buf[256];
    for (;;) {
      uint32_t n = roaring_read_uint32_iterator(&it, buf, 256);
      for (uint32_t i = 0; i < n; ++i) f(buf[i]);
      if (n < 256) break;
    }
  }

  // Whether the ids are exactly the range [lo, hi], told from the heads of
  // the containers: true only when each is a run container of one run and
  // they join end to end (a bulk load's members, compacted). No bitset is
  // scanned, so it costs O(containers) in any form (roaring_bitmap_maximum
  // scans a bitset's words from the top: up to 1,024 of them per call), and
  // a range held in another form answers false.
  bool one_run(uint32_t& lo, uint32_t& hi) const;

  // Serialized size in bytes: a close estimate of the memory the containers hold.
  size_t size_in_bytes() const;
  // Heap bytes the bitmap holds: its handle, the container arrays at their
  // allocated capacity and every container, each block rounded as glibc's
  // malloc rounds it. What a memory report sums; size_in_bytes() misses the
  // unused capacity of arrays grown by insertion.
  size_t heap_bytes() const;

  roaring_bitmap_t* raw() const { return r_; }

 private:
  explicit Bitmap(roaring_bitmap_t* r);
  roaring_bitmap_t* r_;
};

// A copy of `set`, or, given a smaller `within` (a conjunction's running
// result, whose caller keeps only its ids), only what the two share: the
// cost then follows `within`, not the set.
inline Bitmap copy_within(const Bitmap& set, const Bitmap* within) {
  return within && within->cardinality() < set.cardinality() ? set & *within : set.clone();
}

}  // namespace quillon
