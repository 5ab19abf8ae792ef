/*
 * Implements the out-of-line half of the bitmap handle: creation, copying, set algebra, export and
 * memory accounting. Handles made here pass a null check before they are stored, so an allocation
 * failure surfaces as an exception. one_run and heap_bytes bypass the library's calls and read its
 * container array directly, through small structs that must match the library's memory layout.
 */
#include "core/base/bitmap.h"

#include <algorithm>
#include <utility>

#include "core/base/failure.h"

namespace quillon {

namespace {

roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) fail("bitmap allocation failed");
  return r;
}

}  // namespace

Bitmap::Bitmap() : r_(checked(roaring_bitmap_create_with_capacity(0))) {}

Bitmap::Bitmap(roaring_bitmap_t* r) : r_(checked(r)) {}

// Delegating to the empty constructor first gives add_many a valid handle to fill.
Bitmap::Bitmap(std::initializer_list<uint32_t> ids) : Bitmap() {
  add_many(std::span<const uint32_t>(ids.begin(), ids.size()));
}

Bitmap::Bitmap(std::span<const uint32_t> ids) : Bitmap() { add_many(ids); }

Bitmap::~Bitmap() {
  // The handle is null after this object was the source of a move construction. Move assignment
  // swaps handles instead.
  if (r_ != nullptr) roaring_bitmap_free(r_);
}

Bitmap Bitmap::clone() const { return Bitmap(roaring_bitmap_copy(raw())); }

void Bitmap::assign(const Bitmap& other) {
  if (this == &other) return;
  if (!roaring_bitmap_overwrite(raw(), other.raw())) fail("bitmap allocation failed");
}

Bitmap operator&(const Bitmap& a, const Bitmap& b) {
  return Bitmap(roaring_bitmap_and(a.raw(), b.raw()));
}

Bitmap operator|(const Bitmap& a, const Bitmap& b) {
  return Bitmap(roaring_bitmap_or(a.raw(), b.raw()));
}

Bitmap operator-(const Bitmap& a, const Bitmap& b) {
  return Bitmap(roaring_bitmap_andnot(a.raw(), b.raw()));
}

std::vector<uint32_t> Bitmap::to_vector() const {
  // The library writes every id without a bound, so the vector must have its full length
  // beforehand.
  std::vector<uint32_t> out(cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(raw(), out.data());
  return out;
}

size_t Bitmap::size_in_bytes() const { return roaring_bitmap_size_in_bytes(raw()); }

namespace {

// CRoaring's container type codes and the leading fields of its containers
// (roaring/containers/*.h of the 0.2 series), read for their capacities only.
constexpr uint8_t kBitsetContainer = 1;
constexpr uint8_t kArrayContainer = 2;
constexpr uint8_t kRunContainer = 3;
constexpr uint8_t kSharedContainer = 4;
// Containers are reached through void pointers, so field order and widths must stay equal to the
// library's.
struct ArrayHead {
  int32_t cardinality;
  int32_t capacity;  // uint16_t values
};
struct RunHead {
  int32_t n_runs;
  int32_t capacity;  // 4-byte runs
  struct Run {
    uint16_t value;
    uint16_t length;  // the run is [value, value + length]
  } * runs;
};
struct SharedHead {
  void* container;
  uint8_t typecode;
};

// Adds the container's head block to its data block, using capacity instead of ids held. An array
// with capacity 4 counts 32 + 32 = 64 bytes, and a bitset 32 + 8240 = 8272.
size_t container_bytes(const void* c, uint8_t type) {
  switch (type) {
    case kBitsetContainer:
      return malloc_block_bytes(16) + malloc_block_bytes(8192 + 32);  // 32-byte aligned words
    case kArrayContainer:
      return malloc_block_bytes(16) +
             malloc_block_bytes(2 * static_cast<size_t>(static_cast<const ArrayHead*>(c)->capacity));
    case kRunContainer:
      return malloc_block_bytes(16) +
             malloc_block_bytes(4 * static_cast<size_t>(static_cast<const RunHead*>(c)->capacity));
    case kSharedContainer: {
      // Counted once per holder: a copy-on-write share is not used here.
      auto* s = static_cast<const SharedHead*>(c);
      return malloc_block_bytes(sizeof(SharedHead) + 8) + container_bytes(s->container, s->typecode);
    }
    default:
      return 0;
  }
}

}  // namespace

// May write lo and hi before it returns false, so callers can use them only after true. For
// 1..100000 the runs give 1..65535, then 65536..100000, which join.
bool Bitmap::one_run(uint32_t& lo, uint32_t& hi) const {
  const roaring_array_t& ra = raw()->high_low_container;
  if (ra.size == 0) return false;
  for (int32_t i = 0; i < ra.size; ++i) {
    if (ra.typecodes[i] != kRunContainer) return false;
    const auto* head = static_cast<const RunHead*>(ra.containers[i]);
    // Must come before runs[0] is read.
    if (head->n_runs != 1) return false;
    const RunHead::Run run = head->runs[0];
    const uint32_t base = uint32_t{ra.keys[i]} << 16;
    const uint32_t first = base + run.value, last = first + run.length;
    if (i == 0) {
      lo = first;
    } else if (first != hi + 1) {
      return false;  // a gap between two containers
    }
    // hi + 1 cannot wrap in the next round: only the last possible container reaches 4294967295,
    // and nothing follows it.
    hi = last;
  }
  return true;
}

// 24 requested bytes fit a 32-byte block, while 25 take 48.
size_t malloc_block_bytes(size_t requested) {
  if (requested == 0) return 0;
  // glibc: 8 bytes of header, 16-byte granules, 32 bytes at least.
  size_t n = (requested + 8 + 15) & ~size_t{15};
  return n < 32 ? 32 : n;
}

size_t Bitmap::heap_bytes() const {
  const roaring_array_t& ra = raw()->high_low_container;
  // The handle, then one block for the keys, container pointers and type codes.
  size_t n = malloc_block_bytes(sizeof(roaring_bitmap_t)) +
             malloc_block_bytes(static_cast<size_t>(ra.allocation_size) *
                                (sizeof(void*) + sizeof(uint16_t) + sizeof(uint8_t)));
  // Only the first `size` slots hold containers; the rest up to allocation_size are spare.
  for (int32_t i = 0; i < ra.size; ++i) n += container_bytes(ra.containers[i], ra.typecodes[i]);
  return n;
}

}  // namespace quillon
