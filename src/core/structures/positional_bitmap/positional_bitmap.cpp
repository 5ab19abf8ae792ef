#include "core/structures/positional_bitmap/positional_bitmap.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "core/base/failure.h"

namespace quillon {

namespace {

const Bitmap& empty_bitmap() {
  static const Bitmap kEmpty;  // never written; concurrent reads are safe
  return kEmpty;
}

// The bitmaps one candidate position must all hold an id in; 34 inline covers
// needles up to 32 bytes plus the two edge conditions without allocating.
using Terms = absl::InlinedVector<const Bitmap*, 34>;

// out |= the intersection of terms. Intersected smallest first so the
// working set is small from the first step on: 1M random 8..16-byte strings
// put about 40K ids in a byte bitmap but 1M in the starts of a position.
void unite_intersection(Terms& terms, Bitmap& out) {
  if (terms.size() == 1) {
    out |= *terms[0];
    return;
  }
  absl::InlinedVector<std::pair<uint64_t, const Bitmap*>, 34> by_size;
  for (const Bitmap* t : terms) by_size.emplace_back(t->cardinality(), t);
  std::sort(by_size.begin(), by_size.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Start from the smallest set, then take the others densest first: a dense
  // set is held in bitset containers, against which the small arrays of the
  // running result are probed id by id, while two mid-sized array containers
  // would be merged element by element (measured 2.7x on 2-byte prefixes).
  Bitmap r = *by_size[0].second & *by_size.back().second;
  for (size_t i = by_size.size() - 2; i >= 1 && !r.empty(); --i) r &= *by_size[i].second;
  out |= r;
}

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

// --- Chunk --------------------------------------------------------------

size_t PositionalBitmap::Chunk::rank(unsigned slot) const {
  size_t r = 0;
  unsigned word = slot >> 6;
  for (unsigned w = 0; w < word; ++w) r += std::popcount(mask_[w]);
  uint64_t below = (uint64_t{1} << (slot & 63)) - 1;
  return r + std::popcount(mask_[word] & below);
}

const PositionalBitmap::Slot* PositionalBitmap::Chunk::find(unsigned slot) const {
  return present(slot) ? &slots_[rank(slot)] : nullptr;
}

PositionalBitmap::Slot& PositionalBitmap::Chunk::get(unsigned slot) {
  size_t r = rank(slot);
  if (present(slot)) return slots_[r];
  auto it = slots_.emplace(slots_.begin() + static_cast<ptrdiff_t>(r));
  mask_[slot >> 6] |= uint64_t{1} << (slot & 63);
  return *it;
}

void PositionalBitmap::Chunk::remove(unsigned slot, uint32_t id) {
  if (!present(slot)) return;
  size_t r = rank(slot);
  Slot& s = slots_[r];
  s.remove(id);
  if (s.bitmap().empty() && s.staged() == 0) {
    slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(r));
    mask_[slot >> 6] &= ~(uint64_t{1} << (slot & 63));
  }
}

void PositionalBitmap::Chunk::compact() {
  for (Slot& s : slots_) s.compact();
  slots_.shrink_to_fit();
}

void PositionalBitmap::count_writes() {
  if (++writes_ < next_compaction_) return;
  const uint64_t held = all_ids().cardinality();  // a pass over the starts: only at a checkpoint
  if (writes_ < held / 8) {
    next_compaction_ = held / 8;
    return;
  }
  for (Chunk& chunk : chunks_) chunk.compact();
  writes_ = 0;
  next_compaction_ = std::max(kMinCompactionWrites, held / 8);
}

void PositionalBitmap::Chunk::flush() {
  for (Slot& s : slots_) s.flush();
}

void PositionalBitmap::Chunk::retain(const Bitmap& keep) {
  // Walk the present slots in order, compacting the survivors to the front.
  size_t kept = 0, i = 0;
  for (unsigned w = 0; w < std::size(mask_); ++w) {
    for (uint64_t bits = mask_[w]; bits != 0; bits &= bits - 1, ++i) {
      Slot& s = slots_[i];
      s.bitmap() &= keep;
      if (s.bitmap().empty() && s.staged() == 0) {
        mask_[w] &= ~(uint64_t{1} << std::countr_zero(bits));
      } else {
        if (kept != i) slots_[kept] = std::move(s);
        ++kept;
      }
    }
  }
  slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(kept), slots_.end());
}

void PositionalBitmap::Chunk::merge_from(const Chunk& other) {
  size_t i = 0;
  for (unsigned w = 0; w < std::size(other.mask_); ++w) {
    for (uint64_t bits = other.mask_[w]; bits != 0; bits &= bits - 1, ++i) {
      const Bitmap& theirs = other.slots_[i].bitmap();
      if (theirs.empty()) continue;
      get(w * 64 + static_cast<unsigned>(std::countr_zero(bits))).bitmap() |= theirs;
    }
  }
}

size_t PositionalBitmap::Chunk::memory_bytes() const {
  size_t total = sizeof(*this) + (slots_.capacity() - slots_.size()) * sizeof(Slot);
  for (const Slot& s : slots_) total += s.memory_bytes();
  return total;
}

// --- PositionalBitmap ---------------------------------------------------

std::optional<size_t> PositionalBitmap::placement(size_t count, size_t n) {
  if (n == 0 || count / 2 < n / 2 + 1) return std::nullopt;
  return count / 2 - n / 2 - 1;
}

void PositionalBitmap::expand_map(size_t needed) {
  size_t target = needed + (needed & 1);
  size_t count = chunks_.size();
  if (target <= count) return;
  size_t half = (target - count) / 2;  // even minus even
  chunks_.resize(target);
  // Rotate right by half: half of the new chunks first, then the old ones in
  // order, then the other half. count/2 grows by half, and so does every
  // stored string's chunk index, so every string stays at its placement.
  std::rotate(chunks_.begin(), chunks_.end() - static_cast<ptrdiff_t>(half), chunks_.end());
}

size_t PositionalBitmap::place(size_t n) {
  if (auto s = placement(chunks_.size(), n)) return *s;
  expand_map(2 * (n / 2) + 2);
  auto s = placement(chunks_.size(), n);
  if (!s) fail("string placement failed after growth");
  return *s;
}

template <typename Add>
void PositionalBitmap::write(std::string_view bytes, Add&& add) {
  size_t n = bytes.size();
  if (n == 0) return;
  size_t s = place(n);
  add(chunks_[s].get(Chunk::kStarts));
  for (size_t i = 0; i < n; ++i) add(chunks_[s + i].get(byte_at(bytes, i)));
  add(chunks_[s + n - 1].get(Chunk::kEnds));
}

void PositionalBitmap::insert(std::string_view bytes, uint32_t id) {
  write(bytes, [id](Slot& slot) { slot.add(id); });
}

void PositionalBitmap::stage(std::string_view bytes, uint32_t id) {
  write(bytes, [id](Slot& slot) { slot.stage(id); });
}

void PositionalBitmap::remove(std::string_view bytes, uint32_t id) {
  size_t n = bytes.size();
  auto s = placement(chunks_.size(), n);
  if (!s) return;
  chunks_[*s].remove(Chunk::kStarts, id);
  for (size_t i = 0; i < n; ++i) chunks_[*s + i].remove(byte_at(bytes, i), id);
  chunks_[*s + n - 1].remove(Chunk::kEnds, id);
  count_writes();
}

void PositionalBitmap::replace(std::string_view old_bytes, std::string_view new_bytes, uint32_t id) {
  const size_t n = old_bytes.size();
  auto s = placement(chunks_.size(), n);
  if (n != new_bytes.size() || !s) {
    remove(old_bytes, id);
    insert(new_bytes, id);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t was = byte_at(old_bytes, i), now = byte_at(new_bytes, i);
    if (was == now) continue;
    Chunk& c = chunks_[*s + i];
    c.remove(was, id);
    c.get(now).add(id);
  }
  count_writes();
}

void PositionalBitmap::flush() {
  for (Chunk& c : chunks_) c.flush();
}

bool PositionalBitmap::is_empty() const {
  // Every string starts in the first half of the row.
  for (size_t i = 0; i < chunks_.size() / 2; ++i) {
    const Slot* s = chunks_[i].find(Chunk::kStarts);
    if (s != nullptr && (!s->bitmap().empty() || s->staged() != 0)) return false;
  }
  return true;
}

void PositionalBitmap::retain(const Bitmap& keep) {
  for (Chunk& c : chunks_) c.retain(keep);
}

void PositionalBitmap::merge_from(const PositionalBitmap& other) {
  if (&other == this) return;
  expand_map(other.chunks_.size());
  // Both counts are even; other's strings sit (count - other count)/2 chunks
  // further right in this row.
  size_t offset = (chunks_.size() - other.chunks_.size()) / 2;
  for (size_t i = 0; i < other.chunks_.size(); ++i) chunks_[i + offset].merge_from(other.chunks_[i]);
}

const Bitmap* PositionalBitmap::at(size_t chunk, unsigned slot) const {
  const Slot* s = chunks_[chunk].find(slot);
  return s == nullptr || s->bitmap().empty() ? nullptr : &s->bitmap();
}

const Bitmap& PositionalBitmap::slot_or_empty(size_t chunk, unsigned slot) const {
  if (chunk >= chunks_.size()) fail("string position out of range");
  const Bitmap* b = at(chunk, slot);
  return b != nullptr ? *b : empty_bitmap();
}

const Bitmap& PositionalBitmap::byte_ids(size_t chunk, uint8_t byte) const {
  return slot_or_empty(chunk, byte);
}
const Bitmap& PositionalBitmap::starts_at(size_t chunk) const {
  return slot_or_empty(chunk, Chunk::kStarts);
}
const Bitmap& PositionalBitmap::ends_at(size_t chunk) const {
  return slot_or_empty(chunk, Chunk::kEnds);
}

Bitmap PositionalBitmap::all_ids() const {
  Bitmap r;
  for (size_t i = 0; i < chunks_.size() / 2; ++i) {
    if (const Bitmap* b = at(i, Chunk::kStarts)) r |= *b;
  }
  return r;
}

// A stored string of a bytes starts at placement(count, a), which never grows
// with a, and ends at placement(count, a) + a - 1, which never shrinks with a.
// So a string at least as long as the needle starts at or before the needle's
// own placement and ends at or after the needle's own end: the prefix and
// suffix scans look only there, at most count/2 positions each.

Bitmap PositionalBitmap::exact_ids(std::string_view needle) const {
  Bitmap r;
  size_t n = needle.size();
  auto s = placement(chunks_.size(), n);
  if (!s) return r;
  Terms terms;
  for (size_t i = 0; i < n; ++i) {
    const Bitmap* b = at(*s + i, byte_at(needle, i));
    if (b == nullptr) return r;
    terms.push_back(b);
  }
  const Bitmap* first = at(*s, Chunk::kStarts);
  const Bitmap* last = at(*s + n - 1, Chunk::kEnds);
  if (first == nullptr || last == nullptr) return r;
  terms.push_back(first);
  terms.push_back(last);
  unite_intersection(terms, r);
  return r;
}

template <typename F>
void PositionalBitmap::for_each_prefix_start(std::string_view needle, F&& f) const {
  const size_t n = needle.size();
  auto last_start = placement(chunks_.size(), n);
  if (!last_start) return;
  Terms terms;
  for (size_t start = 0; start <= *last_start; ++start) {
    terms.clear();
    const Bitmap* b = at(start, Chunk::kStarts);
    for (size_t j = 0; b != nullptr; ++j) {
      terms.push_back(b);
      if (j == n) break;
      b = at(start + j, byte_at(needle, j));
    }
    if (terms.size() == n + 1) f(terms);
  }
}

Bitmap PositionalBitmap::prefix_ids(std::string_view needle) const {
  if (needle.empty()) return all_ids();
  Bitmap r;
  for_each_prefix_start(needle, [&](Terms& terms) { unite_intersection(terms, r); });
  return r;
}

uint64_t PositionalBitmap::prefix_terms(std::string_view needle) const {
  uint64_t total = 0;
  for_each_prefix_start(needle, [&](const Terms& terms) {
    for (const Bitmap* b : terms) total += b->cardinality();
  });
  return total;
}

Bitmap PositionalBitmap::suffix_ids(std::string_view needle) const {
  size_t n = needle.size();
  if (n == 0) return all_ids();
  Bitmap r;
  auto s = placement(chunks_.size(), n);
  if (!s) return r;
  Terms terms;
  for (size_t end = *s + n - 1; end < chunks_.size(); ++end) {
    terms.clear();
    const Bitmap* b = at(end, Chunk::kEnds);
    for (size_t j = 0; b != nullptr; ++j) {
      terms.push_back(b);
      if (j == n) break;
      b = at(end - j, byte_at(needle, n - 1 - j));
    }
    if (terms.size() == n + 1) unite_intersection(terms, r);
  }
  return r;
}

Bitmap PositionalBitmap::contains_ids(std::string_view needle) const {
  size_t n = needle.size();
  if (n == 0) return all_ids();
  Bitmap r;
  size_t count = chunks_.size();
  if (n > count) return r;
  // Every start position: a substring can begin anywhere inside a string,
  // past the middle of the row included.
  Terms terms;
  for (size_t start = 0; start + n <= count; ++start) {
    terms.clear();
    for (size_t j = 0; j < n; ++j) {
      const Bitmap* b = at(start + j, byte_at(needle, j));
      if (b == nullptr) break;
      terms.push_back(b);
    }
    if (terms.size() == n) unite_intersection(terms, r);
  }
  return r;
}

size_t PositionalBitmap::memory_bytes() const {
  size_t total = sizeof(*this) + (chunks_.capacity() - chunks_.size()) * sizeof(Chunk);
  for (const Chunk& c : chunks_) total += c.memory_bytes();
  return total;
}

size_t PositionalBitmap::slot_count() const {
  size_t total = 0;
  for (const Chunk& c : chunks_) total += c.slot_count();
  return total;
}

}  // namespace quillon
