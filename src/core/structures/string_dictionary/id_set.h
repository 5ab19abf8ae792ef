// IdSet: the ids holding one string of a StringDictionary, in one 8-byte
// word, so a dictionary entry is 32 bytes (the text and this word).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/bitmap.h"

namespace quillon {

// Forms, told apart by the low bits of the word (heap blocks are 8-aligned):
//   0                      no id (a set emptied by removals; the dictionary
//                          erases such entries)
//   id << 32 | 1           one id, no allocation: most strings of an
//                          attribute of names or descriptions
//   List* | 2              up to kListMax ascending ids in a heap block
//                          (8 + 4 per id of capacity): a value shared by a
//                          few dozen ids costs about 8 bytes per id, where a
//                          roaring bitmap costs several hundred bytes
//   Bitmap* (low bits 00)  any number of ids
// A set grows one-way (one id -> list -> bitmap): removals keep the form.
// Not thread-safe; the dictionary's owner locks. Allocation failure throws
// (std::bad_alloc, or InternalFailure from Bitmap) and leaves the set as it was.
class IdSet {
 public:
  static constexpr uint32_t kListMax = 64;

  IdSet() = default;
  // `ascending` ids, strictly increasing, in the smallest form that holds them.
  static IdSet of_sorted(std::span<const uint32_t> ascending);

  IdSet(const IdSet& other);  // deep copy
  IdSet& operator=(const IdSet& other);
  IdSet(IdSet&& other) noexcept : word_(other.word_) { other.word_ = 0; }
  IdSet& operator=(IdSet&& other) noexcept;
  ~IdSet() { destroy(); }

  // Adds id; true when it was not held.
  bool add(uint32_t id);
  // Removes id; true when it was held.
  bool remove(uint32_t id);
  bool contains(uint32_t id) const;
  size_t size() const { return (word_ & kOne) ? 1 : size_of_heap(); }
  bool empty() const { return size() == 0; }
  // Keeps only the ids in keep.
  void retain_in(const Bitmap& keep);
  // Adds every id of other.
  void merge(const IdSet& other);

  // The bitmap form's bitmap; null for the other forms.
  const Bitmap* bitmap() const { return is_bitmap() ? reinterpret_cast<const Bitmap*>(word_) : nullptr; }
  Bitmap to_bitmap() const;
  // Heap bytes held beyond the word (the bitmap's as serialized: an estimate).
  size_t heap_bytes() const;

  // Calls f(id) for every id, ascending.
  template <typename F>
  void for_each(F&& f) const {
    if (word_ & kOne) {
      f(static_cast<uint32_t>(word_ >> 32));
    } else if (const List* l = list()) {
      for (uint32_t i = 0; i < l->size; ++i) f(l->ids[i]);
    } else if (const Bitmap* b = bitmap()) {
      b->for_each(f);
    }
  }

 private:
  struct List {
    uint32_t size;
    uint32_t capacity;
    uint32_t ids[];  // ascending
  };
  static constexpr uintptr_t kOne = 1;
  static constexpr uintptr_t kList = 2;

  bool is_bitmap() const { return word_ != 0 && (word_ & 3) == 0; }
  List* list() const { return (word_ & 3) == kList ? reinterpret_cast<List*>(word_ & ~uintptr_t{3}) : nullptr; }
  static List* new_list(uint32_t capacity);
  size_t size_of_heap() const;  // a list's or a bitmap's size (0 for none)
  void set_list(List* l) { word_ = reinterpret_cast<uintptr_t>(l) | kList; }
  void destroy() noexcept;

  uintptr_t word_ = 0;
};

static_assert(sizeof(IdSet) == 8);

}  // namespace quillon
