// Bitmap: an owning, move-only handle to a CRoaring bitmap of 32-bit ids, the
// currency of every id set in the engine. Copies are explicit (clone) because
// they allocate; allocation failure inside CRoaring ends the operation with
// InternalFailure.
//
// A bitmap is held in one of two forms. Roaring's own: a handle, a table and
// two heap blocks per container (its header and its values). Or written whole
// into one heap block (OneBlock below): what an answer gathered from sorted
// ids and a copy of a small set are built as, since a question's answer of a
// few hundred ids spread over 1M objects has a container per 65,536 ids, and
// its 30 to 80 small blocks overflowed glibc's per-thread cache into the fast
// bins, which the next allocation of a kilobyte or more (the answer's Python
// list) merges, sending the next question's blocks down glibc's slow path.
// Roaring reads a one-block bitmap as any other (it is flagged frozen, as
// roaring's own frozen views are, so roaring_bitmap_free frees just the
// block); every change first copies it into roaring's form (mut()).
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
  Bitmap() : r_(&empty_) {}  // empty: no heap block until the first change
  Bitmap(std::initializer_list<uint32_t> ids);
  explicit Bitmap(std::span<const uint32_t> ids);
  Bitmap(Bitmap&& other) noexcept : r_(std::exchange(other.r_, &empty_)) {}
  Bitmap& operator=(Bitmap&& other) noexcept {
    std::swap(r_, other.r_);
    return *this;
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap();

  // A copy: in one block when the set is small and holds no bitset
  // container, else in roaring's form.
  Bitmap clone() const;
  // Makes this bitmap hold exactly the ids of other, reusing its storage.
  void assign(const Bitmap& other);

  void add(uint32_t id) { roaring_bitmap_add(mut(), id); }
  void add_many(std::span<const uint32_t> ids) {
    if (!ids.empty()) roaring_bitmap_add_many(mut(), ids.size(), ids.data());
  }
  void remove(uint32_t id) { roaring_bitmap_remove(mut(), id); }
  bool contains(uint32_t id) const { return roaring_bitmap_contains(raw(), id); }
  uint64_t cardinality() const { return roaring_bitmap_get_cardinality(raw()); }
  bool empty() const { return roaring_bitmap_is_empty(raw()); }
  // Smallest id; UINT32_MAX for an empty bitmap.
  uint32_t minimum() const { return roaring_bitmap_minimum(raw()); }
  // Largest id; 0 for an empty bitmap.
  uint32_t maximum() const { return roaring_bitmap_maximum(raw()); }
  void clear();
  // Stores runs of consecutive ids as runs and gives spare capacity back:
  // what a bitmap written id by id keeps after its ids were removed or
  // moved (a bulk load's ranges come out as runs already). O(size).
  void compact() {
    roaring_bitmap_run_optimize(mut());
    roaring_bitmap_shrink_to_fit(mut());
  }

  // In place, except on a one-block bitmap, which is replaced by the result
  // (cheaper than copying it into roaring's form first).
  Bitmap& operator|=(const Bitmap& o) {
    if (one_block()) return *this = *this | o;
    roaring_bitmap_or_inplace(r_, o.raw());
    return *this;
  }
  Bitmap& operator&=(const Bitmap& o) {
    if (one_block()) return *this = *this & o;
    roaring_bitmap_and_inplace(r_, o.raw());
    return *this;
  }
  Bitmap& operator-=(const Bitmap& o) {
    if (one_block()) return *this = *this - o;
    roaring_bitmap_andnot_inplace(r_, o.raw());
    return *this;
  }
  friend Bitmap operator&(const Bitmap& a, const Bitmap& b);
  friend Bitmap operator|(const Bitmap& a, const Bitmap& b);
  friend Bitmap operator-(const Bitmap& a, const Bitmap& b);
  bool intersects(const Bitmap& o) const { return roaring_bitmap_intersect(raw(), o.raw()); }
  bool operator==(const Bitmap& o) const { return roaring_bitmap_equals(raw(), o.raw()); }

  // Ascending ids.
  std::vector<uint32_t> to_vector() const;

  // Calls f(std::span<const uint32_t>) for the ids in ascending order, a
  // batch of up to 256 at a time: for a caller that looks ahead within a
  // batch (prefetching what the next ids will touch).
  template <typename F>
  void for_each_batch(F&& f) const {
    roaring_uint32_iterator_t it;
    roaring_init_iterator(raw(), &it);
    uint32_t buf[256];
    for (;;) {
      uint32_t n = roaring_read_uint32_iterator(&it, buf, 256);
      if (n > 0) f(std::span<const uint32_t>(buf, n));
      if (n < 256) break;
    }
  }

  // Calls f(id) for every id in ascending order, reading ids in batches.
  template <typename F>
  void for_each(F&& f) const {
    for_each_batch([&](std::span<const uint32_t> batch) {
      for (uint32_t id : batch) f(id);
    });
  }

  // Whether every id of `r` is here, told from container heads alone: each
  // of r's containers must lie, from its first id to its last, inside one run
  // of the run container with its key here (an index's members are runs once
  // compacted: one run while its objects' ids are fresh, a few per container
  // once they are reused ids). False whenever that cannot be told so, even if
  // r is a subset (a container here in another form, r's span over a gap
  // between runs, a bitset in r). Costs a binary search per container of r:
  // no container is scanned. Spares the cut of a hit-sized answer to the
  // members: a tenth of a 1,400-hit prefix question over 1,000,000 objects,
  // most of a 413-hit nested path once those objects hold reused ids.
  bool covers(const Bitmap& r) const;

  // Serialized size in bytes: a close estimate of the memory the containers hold.
  size_t size_in_bytes() const;
  // Heap bytes the bitmap holds: its handle, the container arrays at their
  // allocated capacity and every container, each block rounded as glibc's
  // malloc rounds it. What a memory report sums; size_in_bytes() misses the
  // unused capacity of arrays grown by insertion.
  size_t heap_bytes() const;

  // For roaring's functions that read.
  const roaring_bitmap_t* raw() const { return r_; }
  // For roaring's functions that change the bitmap: a one-block bitmap is
  // first copied into roaring's form.
  roaring_bitmap_t* mut() {
    if (one_block()) thaw();
    return r_;
  }
  // Whether the ids sit in one block (see above).
  bool one_block() const { return (r_->high_low_container.flags & ROARING_FLAG_FROZEN) != 0; }

 private:
  friend class OneBlock;
  explicit Bitmap(roaring_bitmap_t* r);
  void thaw();
  // The handle of every empty Bitmap() and moved-from bitmap, shared: it is
  // flagged frozen, so the first change copies it into a handle of the
  // bitmap's own (mut()), and it is never written or freed. An empty set,
  // which most conjunctions and answers start as, costs no heap block.
  static roaring_bitmap_t empty_;
  roaring_bitmap_t* r_;
};

// Writes a bitmap into one heap block: roaring's handle, its table of
// container pointers, the containers' headers, their values, keys and type
// codes, in that order. Array and run containers only: a bitset's 8 KB would
// make the block one glibc serves from its large bins or by mmap, and freeing
// a block of 64 KiB or more merges the fast bins again. Usage: the
// constructor takes the container count and their values' bytes (2 per
// array value, 4 per run); add() each container in ascending key order and
// write its values where it points; take() hands the bitmap out.
class OneBlock {
 public:
  // Past this many bytes a bitmap is kept in roaring's form.
  static constexpr size_t kMaxBytes = 32 * 1024;
  static size_t bytes(size_t containers, size_t value_bytes) {
    return sizeof(roaring_bitmap_t) + containers * (sizeof(void*) + kHeaderBytes + 3) + value_bytes;
  }

  OneBlock(size_t containers, size_t value_bytes);
  OneBlock(const OneBlock&) = delete;
  OneBlock& operator=(const OneBlock&) = delete;
  ~OneBlock();

  // A container of `cardinality` sorted values (1 to 4,096): where they go.
  uint16_t* add_array(uint16_t key, uint32_t cardinality);
  // A container of `n_runs` runs (value, length): where they go.
  rle16_t* add_runs(uint16_t key, uint32_t n_runs);
  // The bitmap, once every container was added.
  Bitmap take();

 private:
  static constexpr size_t kHeaderBytes = 16;  // array_container_t and run_container_t alike
  void* next(uint16_t key, uint8_t type, size_t value_bytes);

  roaring_bitmap_t* r_;
  size_t containers_;
  char* values_;  // where the next container's values go
  int32_t added_ = 0;
};

// A copy of `set`, or, given a smaller `within` (a conjunction's running
// result, whose caller keeps only its ids), only what the two share: the
// cost then follows `within`, not the set.
inline Bitmap copy_within(const Bitmap& set, const Bitmap* within) {
  return within && within->cardinality() < set.cardinality() ? set & *within : set.clone();
}

}  // namespace quillon
