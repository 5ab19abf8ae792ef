#include "core/base/bitmap.h"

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
  std::vector<uint32_t> out(cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(raw(), out.data());
  return out;
}

size_t Bitmap::size_in_bytes() const { return roaring_bitmap_size_in_bytes(raw()); }

}  // namespace quillon
