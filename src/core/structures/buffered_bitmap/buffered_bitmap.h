// BufferedBitmap: an id bitmap with a staging buffer, so a bulk load moves ids
// into roaring N at a time with one add_many instead of one insertion per id.
// It is the element of the numeric slices (N = 128), the string positions
// (N = 32) and the boolean index (N = 128).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base/bitmap.h"

namespace quillon {

// Thousands of these exist per index (152 per number attribute, up to 258 per
// string position), and almost all of them are idle: nothing is staged outside
// a bulk load. So the buffer is not inline: it is allocated by the first
// staged add and released by flush(), and an idle BufferedBitmap costs a
// bitmap pointer, a null pointer and a count (24 bytes) plus the bitmap.
//
// The set it stands for is bitmap() ∪ the staged ids. Readers look only at
// bitmap(): the owner's write lock is held for as long as anything is staged,
// and the holder flushes before letting it go.
//
// No lock of its own; the owner's reader-writer lock guards it. Allocation
// failure inside roaring throws InternalFailure (from Bitmap).
template <size_t N>
class BufferedBitmap {
  static_assert(N > 0 && N <= UINT32_MAX);

 public:
  static constexpr size_t kCapacity = N;

  BufferedBitmap() = default;
  BufferedBitmap(BufferedBitmap&&) noexcept = default;
  BufferedBitmap& operator=(BufferedBitmap&&) noexcept = default;

  // Direct add and remove, straight into the bitmap.
  void add(uint32_t id) { bitmap_.add(id); }
  void remove(uint32_t id) { bitmap_.remove(id); }
  void compact() { bitmap_.compact(); }

  // Appends id to the buffer; a full buffer first goes to the bitmap with one
  // add_many, so the buffer never holds more than N ids.
  void stage(uint32_t id) {
    if (!buffer_) {
      buffer_ = std::make_unique_for_overwrite<uint32_t[]>(N);
    } else if (count_ == N) {
      drain();
    }
    buffer_[count_++] = id;
  }

  // Moves the staged ids into the bitmap and releases the buffer. Nothing
  // staged: nothing happens.
  void flush() {
    if (!buffer_) return;
    drain();
    buffer_.reset();
  }

  size_t staged() const { return count_; }
  const Bitmap& bitmap() const { return bitmap_; }
  Bitmap& bitmap() { return bitmap_; }

  // Inline and heap bytes: the bitmap's blocks plus a live buffer.
  size_t memory_bytes() const {
    return sizeof(*this) + bitmap_.heap_bytes() + (buffer_ ? malloc_block_bytes(N * sizeof(uint32_t)) : 0);
  }

 private:
  void drain() {
    bitmap_.add_many(std::span<const uint32_t>(buffer_.get(), count_));
    count_ = 0;
  }

  Bitmap bitmap_;
  std::unique_ptr<uint32_t[]> buffer_;  // null unless a staged add happened since the last flush
  uint32_t count_ = 0;                  // staged ids in buffer_, 0..N
};

}  // namespace quillon
