// CenteredArray: a sorted set of at most N ids in a fixed inline array, kept
// near the middle of the array so that an insertion shifts whichever side of
// the insertion point is shorter. It is the allocation-free form of the id set
// of an exact value (HybridSet's Small and Medium variants).
//
// Layout: N slots, then two bytes. For N = 4 that is 18 bytes (20 with
// padding), small enough to sit inline in a 24-byte HybridSet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/base/failure.h"

namespace quillon {

template <size_t N = 4>
class CenteredArray {
  static_assert(N >= 1 && N <= 255, "start and len are single bytes");

 public:
  // All zeros: no element, start 0. The first insert re-centres.
  CenteredArray() = default;

  // An array holding exactly `ascending` from slot 0 (start 0, len = size).
  // Precondition: strictly ascending and at most N ids; a longer input is a
  // broken invariant and fails with InternalFailure.
  static CenteredArray packed(std::span<const uint32_t> ascending) {
    if (ascending.size() > N) fail("CenteredArray full");
    CenteredArray a;
    std::copy(ascending.begin(), ascending.end(), a.data_);
    a.len_ = static_cast<uint8_t>(ascending.size());
    return a;
  }

  // Adds x (no-op when present). Fails with "CenteredArray full" when N ids
  // are held on entry, even if x is one of them; the array is then unchanged.
  // No allocation: a re-centring move and one shift, each of at most N - 1
  // elements (for N = 4 most inserts shift one or two).
  void insert(uint32_t x) {
    if (len_ == N) fail("CenteredArray full");
    // Searched before re-centring so that a present value moves nothing; the
    // position is relative to start and survives the re-centring.
    const Found f = search(x);
    if (f.found) return;
    const size_t pos = f.pos;
    // No free slot on one side: move the elements to the centre first, so the
    // shift below always has room on the side it uses.
    if (start_ == 0 || start_ + len_ == N) {
      const uint8_t c = static_cast<uint8_t>((N - len_) / 2);
      if (start_ != c) {
        std::memmove(data_ + c, data_ + start_, len_ * sizeof(uint32_t));
        start_ = c;
      }
    }
    uint32_t* s = data_ + start_;
    if (start_ != 0 && pos < static_cast<size_t>(len_ / 2)) {
      // Shift the first pos elements one slot left.
      std::copy(s, s + pos, s - 1);
      --start_;
    } else {
      std::copy_backward(s + pos, s + len_, s + len_ + 1);
    }
    data_[start_ + pos] = x;
    ++len_;
  }

  // Removes x; no-op when absent.
  void remove(uint32_t x) {
    const Found f = search(x);
    if (!f.found) return;
    const size_t pos = f.pos;
    uint32_t* s = data_ + start_;
    // The absolute slot is compared with len / 2: elements near the front of
    // the array close the gap from the left, the others from the right.
    if (start_ + pos < static_cast<size_t>(len_ / 2)) {
      std::copy_backward(s, s + pos, s + pos + 1);
      ++start_;
    } else {
      std::copy(s + pos + 1, s + len_, s + pos);
    }
    --len_;
  }

  // Becomes the union of both arrays. Precondition: the union holds at most N
  // ids (callers test len + other.len <= N); a larger union is a broken
  // invariant and fails with InternalFailure, leaving this array unchanged.
  void union_with(const CenteredArray& other) {
    uint32_t out[N] = {};
    size_t n = 0;
    auto a = slice(), b = other.slice();
    size_t i = 0, j = 0;
    auto put = [&](uint32_t v) {
      if (n == N) fail("CenteredArray full");
      out[n++] = v;
    };
    while (i < a.size() && j < b.size()) {
      const uint32_t x = a[i], y = b[j];
      put(std::min(x, y));
      if (y <= x) ++j;
      if (x <= y) ++i;
    }
    for (; i < a.size(); ++i) put(a[i]);
    for (; j < b.size(); ++j) put(b[j]);
    std::copy(out, out + N, data_);
    start_ = 0;
    len_ = static_cast<uint8_t>(n);
    if (len_ <= 2) {
      const uint8_t c = static_cast<uint8_t>((N - len_) / 2);
      std::memmove(data_ + c, data_, len_ * sizeof(uint32_t));
      start_ = c;
    }
  }

  // The elements, ascending. Valid until the next mutation.
  std::span<const uint32_t> slice() const { return {data_ + start_, len_}; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool contains(uint32_t x) const { return search(x).found; }
  // Slot of the first element (tests check the centring through it).
  uint8_t start() const { return start_; }

 private:
  struct Found {
    bool found;
    size_t pos;  // position of x, or where it would be inserted (relative to start)
  };

  // Halving search over the slice: at most log2(N) + 1 comparisons.
  Found search(uint32_t x) const {
    if (len_ == 0) return {false, 0};
    const uint32_t* s = data_ + start_;
    size_t base = 0, size = len_;
    while (size > 1) {
      const size_t half = size / 2, mid = base + half;
      if (s[mid] <= x) base = mid;
      size -= half;
    }
    if (s[base] == x) return {true, base};
    return {false, s[base] < x ? base + 1 : base};
  }

  uint32_t data_[N] = {};
  uint8_t start_ = 0;
  uint8_t len_ = 0;
};

}  // namespace quillon
