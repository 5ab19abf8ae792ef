/*
 * Stores a set of 32-bit ids in a single tagged word and moves it between an inline id, a sorted
 * heap list and a roaring bitmap as ids are added. Every operation first reads the low bits of the
 * word to pick the form, then works on that form alone. The set owns whatever block the word
 * points to, so a change of form builds the new block first and only then frees the old one and
 * overwrites the word. Lists stay strictly ascending, which the binary searches and the ordered
 * walks rely on.
 */
#include "core/structures/string_dictionary/id_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/base/id_gather.h"

namespace quillon {

// The ids sit directly behind the header in one malloc block and start uninitialized, so the
// caller fills them and sets size. The block must be released with free, not delete.
IdSet::List* IdSet::new_list(uint32_t capacity) {
  void* p = std::malloc(sizeof(List) + capacity * sizeof(uint32_t));
  if (p == nullptr) throw std::bad_alloc();
  auto* l = static_cast<List*>(p);
  l->size = 0;
  l->capacity = capacity;
  return l;
}

// Zero and the inline form own nothing and fall through both branches. Zeroing the word makes a
// second call harmless.
void IdSet::destroy() noexcept {
  if (List* l = list()) {
    std::free(l);
  } else if (is_bitmap()) {
    delete reinterpret_cast<Bitmap*>(word_);
  }
  word_ = 0;
}

IdSet IdSet::of_sorted(std::span<const uint32_t> ascending) {
  IdSet s;
  if (ascending.size() == 1) {
    // The id is widened before the shift so that its bits land in the upper half: id 7 becomes
    // 0x700000001.
    s.word_ = uintptr_t{ascending[0]} << 32 | kOne;
  } else if (ascending.size() > kListMax) {
    // The pointer is stored untagged, since clear low bits in a nonzero word mean a bitmap. 64 ids
    // still make a list, 65 a bitmap.
    s.word_ = reinterpret_cast<uintptr_t>(new Bitmap(ascending));
  } else if (!ascending.empty()) {
    List* l = new_list(static_cast<uint32_t>(ascending.size()));
    l->size = l->capacity;
    std::memcpy(l->ids, ascending.data(), ascending.size() * sizeof(uint32_t));
    s.set_list(l);
  }
  return s;
}

IdSet::IdSet(const IdSet& other) {
  if (const List* l = other.list()) {
    List* copy = new_list(l->size);
    copy->size = l->size;
    std::memcpy(copy->ids, l->ids, l->size * sizeof(uint32_t));
    set_list(copy);
  } else if (const Bitmap* b = other.bitmap()) {
    word_ = reinterpret_cast<uintptr_t>(new Bitmap(b->clone()));
  } else {
    word_ = other.word_;
  }
}

IdSet& IdSet::operator=(const IdSet& other) {
  // The copy is completed in a temporary before the move frees the old contents, so a failed
  // allocation leaves this set unchanged.
  if (this != &other) *this = IdSet(other);
  return *this;
}

IdSet& IdSet::operator=(IdSet&& other) noexcept {
  if (this != &other) {
    destroy();
    word_ = other.word_;
    other.word_ = 0;
  }
  return *this;
}

bool IdSet::add(uint32_t id) {
  if (word_ == 0) {
    word_ = uintptr_t{id} << 32 | kOne;
    return true;
  }
  if (word_ & kOne) {
    auto held = static_cast<uint32_t>(word_ >> 32);
    if (held == id) return false;
    // Holding 9 and adding 4 gives the list 4, 9 with two slots spare. The word still holds the
    // inline id if this allocation throws.
    List* l = new_list(4);
    l->size = 2;
    l->ids[0] = std::min(held, id);
    l->ids[1] = std::max(held, id);
    set_list(l);
    return true;
  }
  if (List* l = list()) {
    uint32_t* end = l->ids + l->size;
    uint32_t* at = std::lower_bound(l->ids, end, id);
    if (at != end && *at == id) return false;
    if (l->size == l->capacity) {
      if (l->size >= kListMax) {
        // Reached by the 65th distinct id. The unique_ptr owns the bitmap until the list is freed,
        // so an exception on the way leaks nothing and keeps the list.
        auto b = std::make_unique<Bitmap>(std::span<const uint32_t>(l->ids, l->size));
        b->add(id);
        std::free(l);
        word_ = reinterpret_cast<uintptr_t>(b.release());
        return true;
      }
      uint32_t capacity = std::min(kListMax, l->capacity * 2);
      List* grown = new_list(capacity);
      size_t before = at - l->ids;
      std::memcpy(grown->ids, l->ids, before * sizeof(uint32_t));
      grown->ids[before] = id;
      std::memcpy(grown->ids + before + 1, at, (l->size - before) * sizeof(uint32_t));
      grown->size = l->size + 1;
      std::free(l);
      set_list(grown);
      return true;
    }
    // The ranges overlap, hence memmove: adding 5 to 3, 8 shifts 8 up one slot and writes 5 in its
    // place.
    std::memmove(at + 1, at, (end - at) * sizeof(uint32_t));
    *at = id;
    ++l->size;
    return true;
  }
  auto* b = reinterpret_cast<Bitmap*>(word_);
  return roaring_bitmap_add_checked(b->mut(), id);
}

bool IdSet::remove(uint32_t id) {
  if (word_ & kOne) {
    if (static_cast<uint32_t>(word_ >> 32) != id) return false;
    word_ = 0;
    return true;
  }
  if (List* l = list()) {
    uint32_t* end = l->ids + l->size;
    uint32_t* at = std::lower_bound(l->ids, end, id);
    if (at == end || *at != id) return false;
    std::memmove(at, at + 1, (end - at - 1) * sizeof(uint32_t));
    // The block is kept even when the last id goes, so an empty set may still be in list form with
    // a nonzero word; emptiness has to be judged by size().
    --l->size;
    return true;
  }
  if (is_bitmap()) return roaring_bitmap_remove_checked(reinterpret_cast<Bitmap*>(word_)->mut(), id);
  return false;
}

bool IdSet::contains(uint32_t id) const {
  if (word_ & kOne) return static_cast<uint32_t>(word_ >> 32) == id;
  if (const List* l = list()) return std::binary_search(l->ids, l->ids + l->size, id);
  if (const Bitmap* b = bitmap()) return b->contains(id);
  return false;
}

size_t IdSet::size_of_heap() const {
  if (const List* l = list()) return l->size;
  if (const Bitmap* b = bitmap()) return b->cardinality();
  return 0;
}

void IdSet::retain_in(const Bitmap& keep) {
  if (word_ & kOne) {
    if (!keep.contains(static_cast<uint32_t>(word_ >> 32))) word_ = 0;
  } else if (List* l = list()) {
    // Compacts in place: n never passes i, so no unread id is overwritten and the order survives.
    // With 3, 5, 8 and a keep of 3 and 8, the list ends as 3, 8.
    uint32_t n = 0;
    for (uint32_t i = 0; i < l->size; ++i)
      if (keep.contains(l->ids[i])) l->ids[n++] = l->ids[i];
    l->size = n;
  } else if (is_bitmap()) {
    *reinterpret_cast<Bitmap*>(word_) &= keep;
  }
}

void IdSet::merge(const IdSet& other) {
  if (const Bitmap* theirs = other.bitmap()) {
    if (!is_bitmap()) {
      // Union is symmetric, so the larger side is cloned and this set's few ids are added to it.
      // The old form is destroyed only after its ids have been read.
      auto b = std::make_unique<Bitmap>(theirs->clone());
      for_each([&](uint32_t id) { b->add(id); });
      destroy();
      word_ = reinterpret_cast<uintptr_t>(b.release());
    } else if (this != &other) {
      *reinterpret_cast<Bitmap*>(word_) |= *theirs;
    }
    return;
  }
  if (this == &other) return;
  other.for_each([&](uint32_t id) { add(id); });
}

Bitmap IdSet::to_bitmap() const {
  if (const Bitmap* b = bitmap()) return b->clone();
  if (word_ & kOne) return Bitmap{static_cast<uint32_t>(word_ >> 32)};
  if (const List* l = list()) return bitmap_of_sorted(std::span<const uint32_t>(l->ids, l->size));
  return Bitmap();
}

size_t IdSet::heap_bytes() const {
  // Counts capacity, not size: a list of 5 ids with room for 8 reports 8 + 32 = 40 bytes.
  if (const List* l = list()) return sizeof(List) + l->capacity * sizeof(uint32_t);
  if (const Bitmap* b = bitmap()) return 64 + b->size_in_bytes();
  return 0;
}

}  // namespace quillon
