#include "core/base/bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/base/failure.h"
#include "core/base/id_gather.h"

namespace quillon {

namespace {

roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) fail("bitmap allocation failed");
  return r;
}

}  // namespace

// Constant-initialized: a Bitmap built during another file's static
// initialization already sees the flag.
constinit roaring_bitmap_t Bitmap::empty_{{.size = 0,
                                           .allocation_size = 0,
                                           .containers = nullptr,
                                           .keys = nullptr,
                                           .typecodes = nullptr,
                                           .flags = ROARING_FLAG_FROZEN}};

Bitmap::Bitmap(roaring_bitmap_t* r) : r_(checked(r)) {}

// Delegating to the empty constructor first gives add_many a valid handle to fill.
Bitmap::Bitmap(std::initializer_list<uint32_t> ids) : Bitmap() {
  add_many(std::span<const uint32_t>(ids.begin(), ids.size()));
}

Bitmap::Bitmap(std::span<const uint32_t> ids) : Bitmap() { add_many(ids); }

Bitmap::~Bitmap() {
  if (r_ != &empty_) roaring_bitmap_free(r_);
}

void Bitmap::thaw() {
  roaring_bitmap_t* old = std::exchange(r_, checked(roaring_bitmap_copy(r_)));
  if (old != &empty_) roaring_bitmap_free(old);
}

void Bitmap::clear() {
  if (one_block()) {
    *this = Bitmap();
  } else {
    roaring_bitmap_clear(r_);
  }
}

void Bitmap::assign(const Bitmap& other) {
  if (this == &other) return;
  if (one_block()) {
    *this = other.clone();
    return;
  }
  if (!roaring_bitmap_overwrite(r_, other.raw())) fail("bitmap allocation failed");
}

namespace {

// A side of at most this many ids is probed id by id instead of merged
// container by container: roaring's result has a container (two heap blocks)
// per 65,536-id span the small side touches, and a conjunction's running
// result of a few dozen ids spread over 1M objects touches a dozen or more;
// probing costs a lookup per id and writes the answer into one block.
constexpr uint64_t kProbeIds = 64;

// The ids of `small` (at most kProbeIds) that `other` holds (keep == true)
// or does not hold.
Bitmap probed(const Bitmap& small, const Bitmap& other, bool keep) {
  uint32_t ids[kProbeIds];
  size_t n = 0;
  small.for_each([&](uint32_t id) {
    if (roaring_bitmap_contains(other.raw(), id) == keep) ids[n++] = id;
  });
  return bitmap_of_sorted({ids, n});
}

}  // namespace

Bitmap operator&(const Bitmap& a, const Bitmap& b) {
  const uint64_t na = a.cardinality(), nb = b.cardinality();
  if (std::min(na, nb) <= kProbeIds) return na <= nb ? probed(a, b, true) : probed(b, a, true);
  return Bitmap(roaring_bitmap_and(a.raw(), b.raw()));
}

Bitmap operator|(const Bitmap& a, const Bitmap& b) {
  return Bitmap(roaring_bitmap_or(a.raw(), b.raw()));
}

Bitmap operator-(const Bitmap& a, const Bitmap& b) {
  if (a.cardinality() <= kProbeIds) return probed(a, b, false);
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
struct ArrayHead {
  int32_t cardinality;
  int32_t capacity;  // uint16_t values
  const uint16_t* values;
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

// Bytes of values a one-block copy of container i needs, or SIZE_MAX for
// a kind it does not take.
size_t one_block_value_bytes(const roaring_array_t& ra, int32_t i) {
  switch (ra.typecodes[i]) {
    case kArrayContainer:
      return 2 * static_cast<size_t>(static_cast<const ArrayHead*>(ra.containers[i])->cardinality);
    case kRunContainer:
      return 4 * static_cast<size_t>(static_cast<const RunHead*>(ra.containers[i])->n_runs);
    default:
      return SIZE_MAX;
  }
}

}  // namespace

Bitmap Bitmap::clone() const {
  const roaring_array_t& ra = r_->high_low_container;
  if (ra.size == 0) return Bitmap();
  size_t values = 0;
  for (int32_t i = 0; i < ra.size && values <= OneBlock::kMaxBytes; ++i) {
    const size_t b = one_block_value_bytes(ra, i);
    values = b == SIZE_MAX ? SIZE_MAX : values + b;
  }
  if (values == SIZE_MAX || OneBlock::bytes(ra.size, values) > OneBlock::kMaxBytes)
    return Bitmap(roaring_bitmap_copy(r_));
  OneBlock block(ra.size, values);
  for (int32_t i = 0; i < ra.size; ++i) {
    if (ra.typecodes[i] == kArrayContainer) {
      const auto* c = static_cast<const array_container_t*>(ra.containers[i]);
      std::memcpy(block.add_array(ra.keys[i], c->cardinality), c->array, 2 * static_cast<size_t>(c->cardinality));
    } else {
      const auto* c = static_cast<const run_container_t*>(ra.containers[i]);
      std::memcpy(block.add_runs(ra.keys[i], c->n_runs), c->runs, 4 * static_cast<size_t>(c->n_runs));
    }
  }
  return block.take();
}

OneBlock::OneBlock(size_t containers, size_t value_bytes) : containers_(containers) {
  static_assert(sizeof(array_container_t) == kHeaderBytes && sizeof(run_container_t) == kHeaderBytes);
  static_assert(alignof(array_container_t) <= alignof(void*) && alignof(run_container_t) <= alignof(void*));
  char* block = static_cast<char*>(std::malloc(bytes(containers, value_bytes)));
  if (block == nullptr) fail("bitmap allocation failed");
  r_ = reinterpret_cast<roaring_bitmap_t*>(block);
  roaring_array_t& ra = r_->high_low_container;
  ra.size = 0;
  ra.allocation_size = static_cast<int32_t>(containers);
  ra.containers = reinterpret_cast<void**>(block + sizeof(roaring_bitmap_t));
  // Headers follow the pointers (8-byte aligned), values the headers; keys
  // (2-byte aligned: values are whole 16-bit words) and type codes come last.
  values_ = block + sizeof(roaring_bitmap_t) + containers * (sizeof(void*) + kHeaderBytes);
  ra.keys = reinterpret_cast<uint16_t*>(values_ + value_bytes);
  ra.typecodes = reinterpret_cast<uint8_t*>(ra.keys + containers);
  ra.flags = ROARING_FLAG_FROZEN;
}

OneBlock::~OneBlock() {
  if (r_ != nullptr) std::free(r_);
}

void* OneBlock::next(uint16_t key, uint8_t type, size_t value_bytes) {
  roaring_array_t& ra = r_->high_low_container;
  if (static_cast<size_t>(added_) == containers_) fail("one-block bitmap: more containers than announced");
  char* header = reinterpret_cast<char*>(ra.containers + containers_) + added_ * kHeaderBytes;
  ra.containers[added_] = header;
  ra.keys[added_] = key;
  ra.typecodes[added_] = type;
  ++added_;
  void* at = values_;
  values_ += value_bytes;
  return at;
}

uint16_t* OneBlock::add_array(uint16_t key, uint32_t cardinality) {
  auto* values = static_cast<uint16_t*>(next(key, kArrayContainer, 2 * size_t{cardinality}));
  auto* c = static_cast<array_container_t*>(r_->high_low_container.containers[added_ - 1]);
  c->cardinality = c->capacity = static_cast<int32_t>(cardinality);
  c->array = values;
  return values;
}

rle16_t* OneBlock::add_runs(uint16_t key, uint32_t n_runs) {
  auto* runs = static_cast<rle16_t*>(next(key, kRunContainer, 4 * size_t{n_runs}));
  auto* c = static_cast<run_container_t*>(r_->high_low_container.containers[added_ - 1]);
  c->n_runs = c->capacity = static_cast<int32_t>(n_runs);
  c->runs = runs;
  return runs;
}

Bitmap OneBlock::take() {
  if (static_cast<size_t>(added_) != containers_) fail("one-block bitmap: fewer containers than announced");
  r_->high_low_container.size = added_;
  return Bitmap(std::exchange(r_, nullptr));
}

namespace {

// The first and last low halves of an array or run container; false for
// another form (a bitset's would take a scan of its words).
bool container_span(const void* c, uint8_t type, uint16_t& first, uint16_t& last) {
  if (type == kArrayContainer) {
    const auto* a = static_cast<const ArrayHead*>(c);
    if (a->cardinality == 0) return false;
    first = a->values[0];
    last = a->values[a->cardinality - 1];
    return true;
  }
  if (type == kRunContainer) {
    const auto* r = static_cast<const RunHead*>(c);
    if (r->n_runs == 0) return false;
    first = r->runs[0].value;
    last = static_cast<uint16_t>(r->runs[r->n_runs - 1].value + r->runs[r->n_runs - 1].length);
    return true;
  }
  return false;
}

}  // namespace

bool Bitmap::covers(const Bitmap& r) const {
  const roaring_array_t& mine = raw()->high_low_container;
  const roaring_array_t& theirs = r.raw()->high_low_container;
  int32_t j = 0;
  for (int32_t i = 0; i < theirs.size; ++i) {
    const uint16_t key = theirs.keys[i];
    while (j < mine.size && mine.keys[j] < key) ++j;
    if (j == mine.size || mine.keys[j] != key || mine.typecodes[j] != kRunContainer) return false;
    uint16_t first, last;
    if (!container_span(theirs.containers[i], theirs.typecodes[i], first, last)) return false;
    const auto* head = static_cast<const RunHead*>(mine.containers[j]);
    const RunHead::Run* runs = head->runs;
    // The last run starting at or below `first`.
    const RunHead::Run* after = std::upper_bound(runs, runs + head->n_runs, first,
                                                 [](uint16_t v, const RunHead::Run& run) { return v < run.value; });
    if (after == runs || last > uint32_t{after[-1].value} + after[-1].length) return false;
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
  if (r_ == &empty_) return 0;
  const roaring_array_t& ra = raw()->high_low_container;
  if (one_block()) {
    size_t values = 0;
    for (int32_t i = 0; i < ra.size; ++i) values += one_block_value_bytes(ra, i);
    return malloc_block_bytes(OneBlock::bytes(ra.size, values));
  }
  // The handle, then one block for the keys, container pointers and type codes.
  size_t n = malloc_block_bytes(sizeof(roaring_bitmap_t)) +
             malloc_block_bytes(static_cast<size_t>(ra.allocation_size) *
                                (sizeof(void*) + sizeof(uint16_t) + sizeof(uint8_t)));
  for (int32_t i = 0; i < ra.size; ++i) n += container_bytes(ra.containers[i], ra.typecodes[i]);
  return n;
}

}  // namespace quillon
