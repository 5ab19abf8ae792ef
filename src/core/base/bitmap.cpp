#include "core/base/bitmap.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/failure.h"
#include "core/base/id_gather.h"

namespace quillon {

namespace {

roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) fail("bitmap allocation failed");
  return r;
}

}  // namespace

Bitmap::Bitmap() : r_(checked(roaring_bitmap_create_with_capacity(0))) {}

Bitmap::Bitmap(roaring_bitmap_t* r) : r_(checked(r)) {}

Bitmap::Bitmap(std::initializer_list<uint32_t> ids) : Bitmap() {
  add_many(std::span<const uint32_t>(ids.begin(), ids.size()));
}

Bitmap::Bitmap(std::span<const uint32_t> ids) : Bitmap() { add_many(ids); }

Bitmap::~Bitmap() {
  if (r_ != nullptr) roaring_bitmap_free(r_);
}

Bitmap Bitmap::clone() const { return Bitmap(roaring_bitmap_copy(raw())); }

void Bitmap::assign(const Bitmap& other) {
  if (this == &other) return;
  if (!roaring_bitmap_overwrite(raw(), other.raw())) fail("bitmap allocation failed");
}

Bitmap operator|(const Bitmap& a, const Bitmap& b) {
  return Bitmap(roaring_bitmap_or(a.raw(), b.raw()));
}

std::vector<uint32_t> Bitmap::to_vector() const {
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
  uint16_t* values;  // ascending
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

// Whether the 16-bit `low` is in container `c`, an array or runs. Probes come
// in ascending order within a container: `at` keeps where the last one
// stopped in an array or a list of runs, so an array is searched by
// galloping from there and runs are passed over once.
bool container_holds(const void* c, uint8_t type, uint16_t low, int32_t& at) {
  switch (type) {
    case kArrayContainer: {
      const auto* a = static_cast<const ArrayHead*>(c);
      const uint16_t* v = a->values;
      const int32_t n = a->cardinality;
      if (at >= n || v[at] >= low) return at < n && v[at] == low;
      int32_t step = 1, lo = at, hi = at + 1;  // v[lo] < low
      while (hi < n && v[hi] < low) {
        lo = hi;
        step *= 2;
        hi = lo + step;
      }
      hi = std::min(hi, n);
      at = static_cast<int32_t>(std::lower_bound(v + lo + 1, v + hi, low) - v);
      return at < n && v[at] == low;
    }
    case kRunContainer: {
      const auto* r = static_cast<const RunHead*>(c);
      while (at < r->n_runs && uint32_t{r->runs[at].value} + r->runs[at].length < low) ++at;
      return at < r->n_runs && r->runs[at].value <= low;
    }
    default:
      return false;
  }
}

// Whether an intersection or a difference goes to select_few: `few` many
// times smaller than `many`, and `many` held in arrays or runs. Probing costs
// a few ns an id of the smaller side, where roaring merges two arrays at
// about 1 ns an id of both (854 running ids against a status held by 50,000:
// 40 us merged, 3 probed); against a bitset roaring tests each id in a
// tighter loop than a probe, so a bitmap holding any bitset is left to it.
constexpr uint64_t kFewAgainst = 16;
bool few_against(const Bitmap& few, const Bitmap& many) {
  const uint64_t n = few.cardinality();
  if (n == 0 || n * kFewAgainst >= many.cardinality()) return false;
  const roaring_array_t& ra = many.raw()->high_low_container;
  for (int32_t i = 0; i < ra.size; ++i)
    if (ra.typecodes[i] == kBitsetContainer || ra.typecodes[i] == kSharedContainer) return false;
  return true;
}

// Calls f(id, held) for the ids of `few` in ascending order, `held` telling
// whether `many` holds the id (probed in many's container of its 16 high
// bits), until f returns false.
template <typename F>
void probe_few(const Bitmap& few, const Bitmap& many, F&& f) {
  const roaring_array_t& ra = many.raw()->high_low_container;
  int32_t index = 0;  // many's containers before this one have smaller keys
  uint32_t key = UINT32_MAX;
  const void* c = nullptr;
  uint8_t type = 0;
  int32_t at = 0;
  constexpr uint32_t kBatch = 256;
  uint32_t batch[kBatch];
  roaring_uint32_iterator_t it;
  roaring_init_iterator(few.raw(), &it);
  for (;;) {
    const uint32_t n = roaring_read_uint32_iterator(&it, batch, kBatch);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t id = batch[i];
      if (id >> 16 != key) {
        key = id >> 16;
        while (index < ra.size && ra.keys[index] < key) ++index;
        c = nullptr;
        at = 0;
        if (index < ra.size && ra.keys[index] == key) {
          c = ra.containers[index];
          type = ra.typecodes[index];
        }
      }
      if (!f(id, c != nullptr && container_holds(c, type, static_cast<uint16_t>(id), at))) return;
    }
    if (n < kBatch) return;
  }
}

// The ids of `few` that `many` holds (keep) or does not hold (!keep).
Bitmap select_few(const Bitmap& few, const Bitmap& many, bool keep) {
  std::vector<uint32_t> out;
  out.reserve(few.cardinality());
  probe_few(few, many, [&](uint32_t id, bool held) {
    if (held == keep) out.push_back(id);
    return true;
  });
  return bitmap_of_sorted(out);
}

bool intersects_few(const Bitmap& few, const Bitmap& many) {
  bool found = false;
  probe_few(few, many, [&](uint32_t, bool held) {
    found = held;
    return !held;
  });
  return found;
}

}  // namespace

Bitmap operator&(const Bitmap& a, const Bitmap& b) {
  if (few_against(a, b)) return select_few(a, b, true);
  if (few_against(b, a)) return select_few(b, a, true);
  return Bitmap(roaring_bitmap_and(a.raw(), b.raw()));
}

Bitmap operator-(const Bitmap& a, const Bitmap& b) {
  if (few_against(a, b)) return select_few(a, b, false);
  return Bitmap(roaring_bitmap_andnot(a.raw(), b.raw()));
}

Bitmap& Bitmap::operator&=(const Bitmap& o) {
  if (few_against(*this, o)) {
    *this = select_few(*this, o, true);
  } else if (few_against(o, *this)) {
    *this = select_few(o, *this, true);
  } else {
    roaring_bitmap_and_inplace(raw(), o.raw());
  }
  return *this;
}

bool Bitmap::intersects(const Bitmap& o) const {
  if (few_against(*this, o)) return intersects_few(*this, o);
  if (few_against(o, *this)) return intersects_few(o, *this);
  return roaring_bitmap_intersect(raw(), o.raw());
}

Bitmap& Bitmap::operator-=(const Bitmap& o) {
  if (few_against(*this, o)) {
    *this = select_few(*this, o, false);
  } else {
    roaring_bitmap_andnot_inplace(raw(), o.raw());
  }
  return *this;
}

bool Bitmap::one_run(uint32_t& lo, uint32_t& hi) const {
  const roaring_array_t& ra = raw()->high_low_container;
  if (ra.size == 0) return false;
  for (int32_t i = 0; i < ra.size; ++i) {
    if (ra.typecodes[i] != kRunContainer) return false;
    const auto* head = static_cast<const RunHead*>(ra.containers[i]);
    if (head->n_runs != 1) return false;
    const RunHead::Run run = head->runs[0];
    const uint32_t base = uint32_t{ra.keys[i]} << 16;
    const uint32_t first = base + run.value, last = first + run.length;
    if (i == 0) {
      lo = first;
    } else if (first != hi + 1) {
      return false;  // a gap between two containers
    }
    hi = last;
  }
  return true;
}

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
  for (int32_t i = 0; i < ra.size; ++i) n += container_bytes(ra.containers[i], ra.typecodes[i]);
  return n;
}

}  // namespace quillon
