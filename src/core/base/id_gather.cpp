#include "core/base/id_gather.h"

#include <absl/container/inlined_vector.h>
#include <roaring/roaring.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "core/base/failure.h"

namespace quillon {

namespace {

// Roaring's portable format (the one every CRoaring version reads): a cookie
// saying there are no run containers, the container count, a (key,
// cardinality - 1) pair of 16-bit words per container, a 32-bit byte offset
// per container, then each container: up to 4,096 sorted 16-bit values, or a
// bitset of 1,024 64-bit words above that. Little-endian throughout.
constexpr uint32_t kNoRunCookie = 12346;
// (key, cardinality); inline up to the 16 containers ids below 1M span.
using Containers = absl::InlinedVector<std::pair<uint16_t, uint32_t>, 16>;
constexpr uint32_t kArrayMax = 4096;
constexpr size_t kBitsetWords = 1024;

void put16(char* at, uint16_t v) {
  if constexpr (std::endian::native == std::endian::big) v = static_cast<uint16_t>(v << 8 | v >> 8);
  std::memcpy(at, &v, 2);
}
void put32(char* at, uint32_t v) {
  put16(at, static_cast<uint16_t>(v));
  put16(at + 2, static_cast<uint16_t>(v >> 16));
}
void put64(char* at, uint64_t v) {
  put32(at, static_cast<uint32_t>(v));
  put32(at + 4, static_cast<uint32_t>(v >> 32));
}

// Writes the portable form of containers given as (key, cardinality) in
// ascending key order, each container's content written by
// fill(k, at): sorted 16-bit values, or the bitset above kArrayMax.
//
// An answer of array containers only, small enough, is written into one
// block instead (OneBlock), by the same fill: the same sorted 16-bit words,
// which the block holds in native order.
template <typename Fill>
Bitmap read_containers(std::span<const std::pair<uint16_t, uint32_t>> containers, Fill fill) {
  const size_t n = containers.size();
  size_t bytes = 8 + 8 * n;
  bool arrays = true;
  for (const auto& [key, cardinality] : containers) {
    bytes += cardinality > kArrayMax ? kBitsetWords * 8 : 2 * cardinality;
    arrays &= cardinality <= kArrayMax;
  }
  if (arrays && OneBlock::bytes(n, bytes - 8 - 8 * n) <= OneBlock::kMaxBytes) {
    OneBlock block(n, bytes - 8 - 8 * n);
    for (size_t k = 0; k < n; ++k) {
      uint16_t* values = block.add_array(containers[k].first, containers[k].second);
      fill(k, reinterpret_cast<char*>(values));
      if constexpr (std::endian::native == std::endian::big)
        for (uint16_t& v : std::span(values, containers[k].second)) v = static_cast<uint16_t>(v << 8 | v >> 8);
    }
    return block.take();
  }
  // A small form on the stack: most answers are a few hundred ids.
  char small[4096];
  SpareIds large;
  if (bytes > sizeof(small)) large = SpareIds((bytes + 3) / 4);
  char* const base = large.data() != nullptr ? reinterpret_cast<char*>(large.data()) : small;
  put32(base, kNoRunCookie);
  put32(base + 4, static_cast<uint32_t>(n));
  size_t at = 8 + 8 * n;
  for (size_t k = 0; k < n; ++k) {
    const auto [key, cardinality] = containers[k];
    put16(base + 8 + 4 * k, key);
    put16(base + 8 + 4 * k + 2, static_cast<uint16_t>(cardinality - 1));
    put32(base + 8 + 4 * n + 4 * k, static_cast<uint32_t>(at));
    fill(k, base + at);
    at += cardinality > kArrayMax ? kBitsetWords * 8 : 2 * cardinality;
  }
  roaring_bitmap_t* read = roaring_bitmap_portable_deserialize_safe(base, bytes);
  if (read == nullptr) fail("roaring could not read the bitmap it was given");
  // The containers change hands instead of being copied: roaring_bitmap_t
  // is a plain struct, and each side frees what it then holds.
  Bitmap out;
  std::swap(*out.mut(), *read);
  roaring_bitmap_free(read);
  return out;
}

// Ids dense enough in [0, top] that a bitset of them costs less than sorting
// (fewer than kDenseWordsPerId words of 64 ids per id): each word is zeroed,
// counted and scanned, each id set and read back, where the radix sort moves
// every id two or three times. Measured at 64k and 1M ids: Debian's names
// ending in "-doc", 4,064 of 64k ids: 5.7 ns an id against 9.1 sorted; the
// same x15, 61k of 956k: 2.5 against 6.4.
constexpr size_t kDenseWordsPerId = 2;
Bitmap bitmap_of_dense(std::span<const uint32_t> ids, uint32_t top) {
  std::vector<uint64_t> bits((static_cast<size_t>(top) >> 6) + 1);
  for (uint32_t id : ids) bits[id >> 6] |= uint64_t{1} << (id & 63);
  Containers containers;
  for (size_t first = 0; first < bits.size(); first += kBitsetWords) {
    uint32_t cardinality = 0;
    for (size_t w = first; w < std::min(bits.size(), first + kBitsetWords); ++w) cardinality += std::popcount(bits[w]);
    if (cardinality > 0) containers.emplace_back(static_cast<uint16_t>(first / kBitsetWords), cardinality);
  }
  return read_containers(containers, [&](size_t k, char* at) {
    const size_t first = containers[k].first * kBitsetWords, end = std::min(bits.size(), first + kBitsetWords);
    if (containers[k].second > kArrayMax) {
      for (size_t w = first; w < first + kBitsetWords; ++w, at += 8) put64(at, w < end ? bits[w] : 0);
      return;
    }
    for (size_t w = first; w < end; ++w) {
      for (uint64_t word = bits[w]; word != 0; word &= word - 1, at += 2)
        put16(at, static_cast<uint16_t>(((w - first) << 6) | std::countr_zero(word)));
    }
  });
}

// Sorts ids no larger than top: an LSD radix sort of byte digits, the
// digits above top's skipped, every digit counted in one pass (so a pass per
// digit moves the ids and 256 counters are summed per digit, where 11-bit
// digits sum 2,048: 1,500 ids of 1M sorted in 3 us instead of 6).
void sort_gathered(std::span<uint32_t> ids, uint32_t top) {
  if (ids.size() < 64) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  const unsigned digits = (std::bit_width(top) + 7) / 8;
  uint32_t counts[4][256] = {};
  for (uint32_t id : ids)
    for (unsigned d = 0; d < digits; ++d) ++counts[d][(id >> (8 * d)) & 255];
  SpareIds spare(ids.size());
  uint32_t* from = ids.data();
  uint32_t* to = spare.data();
  for (unsigned d = 0; d < digits; ++d) {
    uint32_t sum = 0;
    for (uint32_t& c : counts[d]) sum += std::exchange(c, sum);
    for (size_t i = 0; i < ids.size(); ++i) to[counts[d][(from[i] >> (8 * d)) & 255]++] = from[i];
    std::swap(from, to);
  }
  if (from != ids.data()) std::copy(from, from + ids.size(), ids.data());
}

}  // namespace

Bitmap bitmap_of_sorted(std::span<const uint32_t> ascending) {
  // (key, distinct ids) of each container, and where its ids begin: each
  // container's end found by binary search, its repeats counted without a
  // branch, so the ids are read once more only to be written.
  Containers containers;
  absl::InlinedVector<size_t, 17> begins;
  const uint32_t* const ids = ascending.data();
  const size_t n = ascending.size();
  for (size_t i = 0; i < n;) {
    const uint32_t key = ids[i] >> 16;
    const size_t end = key == 0xFFFF ? n : static_cast<size_t>(std::lower_bound(ids + i, ids + n, (key + 1) << 16) - ids);
    uint32_t repeats = 0;
    for (size_t j = i + 1; j < end; ++j) repeats += ids[j] == ids[j - 1];
    containers.emplace_back(static_cast<uint16_t>(key), static_cast<uint32_t>(end - i) - repeats);
    begins.push_back(i);
    i = end;
  }
  begins.push_back(n);
  return read_containers(containers, [&](size_t k, char* at) {
    const size_t b = begins[k], e = begins[k + 1];
    if (containers[k].second > kArrayMax) {
      uint64_t words[kBitsetWords] = {};
      for (size_t i = b; i < e; ++i) words[(ids[i] & 0xffff) >> 6] |= uint64_t{1} << (ids[i] & 63);
      for (size_t w = 0; w < kBitsetWords; ++w, at += 8) put64(at, words[w]);
      return;
    }
    if (containers[k].second == e - b) {  // no repeats: a straight copy of the low halves
      for (size_t i = b; i < e; ++i) put16(at + 2 * (i - b), static_cast<uint16_t>(ids[i]));
      return;
    }
    for (size_t i = b; i < e; ++i) {
      if (i > b && ids[i] == ids[i - 1]) continue;
      put16(at, static_cast<uint16_t>(ids[i]));
      at += 2;
    }
  });
}

void sort_ids(std::vector<uint32_t>& ids) {
  uint32_t top = 0;
  for (uint32_t id : ids) top = std::max(top, id);
  sort_gathered(ids, top);
}

namespace {

// The blocks this thread gave back, kept for its next questions (an empty
// slot has capacity 0). Only this thread touches them: no lock.
struct Spare {
  std::unique_ptr<uint32_t[]> block;
  size_t capacity = 0;
};
thread_local Spare spares[2];

// New blocks start at this size so that one serves questions of a few
// different sizes.
constexpr size_t kFirstSpare = 1024;

}  // namespace

SpareIds::SpareIds(size_t at_least) {
  Spare* best = nullptr;
  for (Spare& s : spares)
    if (s.capacity >= at_least && (best == nullptr || s.capacity < best->capacity)) best = &s;
  if (best != nullptr) {
    block_ = std::move(best->block);
    capacity_ = std::exchange(best->capacity, 0);
    return;
  }
  capacity_ = std::max(at_least, kFirstSpare);
  block_ = std::make_unique_for_overwrite<uint32_t[]>(capacity_);
}

SpareIds& SpareIds::operator=(SpareIds&& other) noexcept {
  if (this != &other) {
    give_back();
    block_ = std::move(other.block_);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SpareIds::give_back() noexcept {
  if (block_ == nullptr || capacity_ > kKeepAtMost) return;  // too large to keep: freed with block_
  Spare* slot = &spares[0];
  for (Spare& s : spares)
    if (s.capacity < slot->capacity) slot = &s;
  if (slot->capacity < capacity_) {  // the smaller of the two kept blocks makes way
    slot->block = std::move(block_);
    slot->capacity = std::exchange(capacity_, 0);
  }
}

void IdGather::grow(size_t more) {
  // Not zeroed: every slot is written before it is read.
  SpareIds bigger(std::max(capacity_ * 2, count_ + more));
  std::copy(ids_, ids_ + count_, bigger.data());
  heap_ = std::move(bigger);
  ids_ = heap_.data();
  capacity_ = heap_.capacity();
}

Bitmap IdGather::take() {
  const std::span<uint32_t> ids(ids_, count_);
  Bitmap out;
  if (count_ >= 64 && (static_cast<size_t>(top_) >> 6) < count_ * kDenseWordsPerId) {
    out = bitmap_of_dense(ids, top_);
  } else if (ascending_) {
    out = bitmap_of_sorted(ids);
  } else if (std::is_sorted(ids.rbegin(), ids.rend())) {
    // In reverse order (holders made in their children's order from reused
    // ids, which come off the free list last freed first): reversed. The test
    // stops at the first pair in order, so ids in no order pay almost nothing.
    std::reverse(ids.begin(), ids.end());
    out = bitmap_of_sorted(ids);
  } else {
    sort_gathered(ids, top_);
    out = bitmap_of_sorted(ids);
  }
  if (!bitmaps_.empty()) {
    // Lazily: bitset containers are kept until the one repair at the end,
    // since ORing many sets into a growing array container moves it each time.
    roaring_bitmap_t* into = out.mut();
    for (const Bitmap* b : bitmaps_) roaring_bitmap_lazy_or_inplace(into, b->raw(), false);
    roaring_bitmap_repair_after_lazy(into);
  }
  count_ = 0;
  top_ = 0;
  ascending_ = true;
  bitmaps_.clear();
  return out;
}

}  // namespace quillon
