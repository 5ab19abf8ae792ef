#include "core/structures/m2m/id_slots.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/base/hash.h"

namespace quillon {

namespace {

// Fewest slots of a table: below this the entry sits inline (one) or the
// table is 4 slots.
constexpr uint8_t kMinBits = 2;

// log2 of the slots of a table for `expected` entries, at most half full.
uint8_t bits_for(size_t expected) {
  uint8_t bits = kMinBits;
  while ((size_t{1} << bits) < 2 * expected) ++bits;
  return bits;
}

constexpr size_t kRangeBytes = IdSlots::kRangeIds * sizeof(uint32_t);

}  // namespace

IdSlots::IdSlots(IdSlots&& other) noexcept
    : loose_(std::exchange(other.loose_, 0)),
      bits_(std::exchange(other.bits_, 0)),
      in_extents_(std::exchange(other.in_extents_, 0)),
      extents_(std::move(other.extents_)) {
  one_ = other.one_;  // the table pointer or the inline entry: same bytes
  other.one_ = Entry{0, 0};
  other.extents_.clear();
}

IdSlots& IdSlots::operator=(IdSlots&& other) noexcept {
  if (this != &other) {
    free_table();
    loose_ = std::exchange(other.loose_, 0);
    bits_ = std::exchange(other.bits_, 0);
    in_extents_ = std::exchange(other.in_extents_, 0);
    extents_ = std::move(other.extents_);
    other.extents_.clear();
    one_ = other.one_;
    other.one_ = Entry{0, 0};
  }
  return *this;
}

void IdSlots::free_table() noexcept {
  if (bits_ != 0) delete[] table_;
  bits_ = 0;
  one_ = Entry{0, 0};
}

size_t IdSlots::memory_bytes() const {
  size_t n = bits_ ? malloc_block_bytes(sizeof(Entry) << bits_) : 0;
  n += malloc_block_bytes(extents_.capacity() * sizeof(Extent));
  for (const Extent& e : extents_) n += malloc_block_bytes(e.pages * kRangeBytes);
  return n;
}

size_t IdSlots::extent_after(uint32_t range) const {
  return std::upper_bound(extents_.begin(), extents_.end(), range,
                          [](uint32_t r, const Extent& e) { return r < e.first; }) -
         extents_.begin();
}

const IdSlots::Extent* IdSlots::search_extent(uint32_t id) const {
  const size_t after = extent_after(id / kRangeIds);
  if (after == 0) return nullptr;
  const Extent& e = extents_[after - 1];
  return id < e.hi() ? &e : nullptr;
}

void IdSlots::Reader::locate(uint32_t id) {
  const auto& extents = slots_.extents_;
  const size_t after = slots_.extent_after(id / kRangeIds);
  if (after > 0 && id < extents[after - 1].hi()) {
    const Extent& e = extents[after - 1];
    lo_ = e.lo();
    hi_ = e.hi();
    values_ = e.values.get();
    return;
  }
  // The gap between the extents around the id.
  lo_ = after > 0 ? static_cast<uint32_t>(extents[after - 1].hi()) : 0;
  hi_ = after < extents.size() ? extents[after].lo() : uint64_t{1} << 32;
  values_ = nullptr;
}

void IdSlots::set(uint32_t id, uint32_t value) {
  if (Extent* e = find_extent(id)) {
    uint32_t& slot = e->values[id - e->lo()];
    if (slot == 0) {
      ++e->held;
      ++in_extents_;
    }
    slot = value;
    return;
  }
  loose_set(id, value);
}

void IdSlots::erase(uint32_t id) {
  if (Extent* e = find_extent(id)) {
    uint32_t& slot = e->values[id - e->lo()];
    if (slot == 0) return;
    slot = 0;
    --e->held;
    --in_extents_;
    if (e->held * kSparseExtent < uint64_t{e->pages} * kRangeIds) demote(e - extents_.data());
    return;
  }
  loose_erase(id);
}

IdSlots::Entry* IdSlots::loose_find(uint32_t id) {
  if (bits_ == 0) return loose_ != 0 && one_.id == id ? &one_ : nullptr;
  const uint32_t mask = (uint32_t{1} << bits_) - 1;
  for (uint32_t i = home(id);; i = (i + 1) & mask) {
    Entry& e = table_[i];
    if (e.value == 0) return nullptr;
    if (e.id == id) return &e;
  }
}

void IdSlots::table_insert(Entry e) {
  const uint32_t mask = (uint32_t{1} << bits_) - 1;
  uint32_t i = home(e.id);
  while (table_[i].value != 0) i = (i + 1) & mask;
  table_[i] = e;
  ++loose_;
}

void IdSlots::loose_set(uint32_t id, uint32_t value) {
  if (Entry* e = loose_find(id)) {
    e->value = value;
    return;
  }
  if (bits_ == 0 && loose_ == 0) {
    one_ = Entry{id, value};
    loose_ = 1;
    return;
  }
  if (bits_ == 0 || (size_t{loose_} + 1) * 4 > (size_t{3} << bits_)) {
    // Afterwards the id may be inside an extent, or the table has room (or is
    // empty and inline, when every loose id went to extents): once more from
    // the top, which cannot grow again.
    grow(1);
    set(id, value);
    return;
  }
  table_insert(Entry{id, value});
}

std::vector<IdSlots::Entry> IdSlots::loose_entries() const {
  std::vector<Entry> out;
  out.reserve(loose_);
  if (bits_ == 0) {
    if (loose_ != 0) out.push_back(one_);
  } else {
    const Entry* end = table_ + (size_t{1} << bits_);
    for (const Entry* e = table_; e != end; ++e)
      if (e->value != 0) out.push_back(*e);
  }
  return out;
}

void IdSlots::cover(uint32_t range) {
  const size_t after = extent_after(range);
  Extent* prev = after > 0 ? &extents_[after - 1] : nullptr;
  Extent* next = after < extents_.size() ? &extents_[after] : nullptr;
  // Ranges between the two neighbours (the range is one of them).
  const uint64_t gap_lo = prev != nullptr ? prev->hi() / kRangeIds : 0;
  const uint64_t gap_hi = next != nullptr ? next->first : (uint64_t{1} << 32) / kRangeIds;
  // A neighbour within an eighth of its span of the range grows over it, by
  // at least that eighth (a run of ids added in order copies its extent once
  // every eighth), never into the other neighbour.
  if (prev != nullptr) {
    const uint64_t headroom = std::max<uint32_t>(1, prev->pages / 8);
    if (range < gap_lo + headroom) {
      const uint64_t grow = std::min(std::max<uint64_t>(range + 1 - gap_lo, headroom), gap_hi - gap_lo);
      const size_t old_bytes = prev->pages * kRangeBytes;
      const size_t new_bytes = old_bytes + grow * kRangeBytes;
      auto* values = static_cast<uint32_t*>(std::realloc(prev->values.get(), new_bytes));
      if (values == nullptr) throw std::bad_alloc();
      (void)prev->values.release();
      prev->values.reset(values);
      std::memset(reinterpret_cast<char*>(values) + old_bytes, 0, new_bytes - old_bytes);
      prev->pages += static_cast<uint32_t>(grow);
      return;
    }
  }
  if (next != nullptr) {
    const uint64_t headroom = std::max<uint32_t>(1, next->pages / 8);
    if (range + headroom >= gap_hi) {
      const uint64_t grow = std::min(std::max<uint64_t>(gap_hi - range, headroom), gap_hi - gap_lo);
      const size_t old_bytes = next->pages * kRangeBytes;
      const size_t shift = grow * kRangeBytes;
      auto* values = static_cast<uint32_t*>(std::realloc(next->values.get(), old_bytes + shift));
      if (values == nullptr) throw std::bad_alloc();
      (void)next->values.release();
      next->values.reset(values);
      std::memmove(reinterpret_cast<char*>(values) + shift, values, old_bytes);
      std::memset(values, 0, shift);
      next->first -= static_cast<uint32_t>(grow);
      next->pages += static_cast<uint32_t>(grow);
      return;
    }
  }
  Extent e;
  e.first = range;
  e.pages = 1;
  e.values.reset(static_cast<uint32_t*>(std::calloc(kRangeIds, sizeof(uint32_t))));
  if (!e.values) throw std::bad_alloc();
  extents_.insert(extents_.begin() + after, std::move(e));
}

void IdSlots::grow(size_t extra) {
  std::vector<Entry> entries = loose_entries();
  if (entries.size() >= kPromote) {
    absl::flat_hash_map<uint32_t, uint32_t, IdHash> per_range;
    for (const Entry& e : entries) ++per_range[e.id / kRangeIds];
    std::vector<uint32_t> dense;
    for (const auto& [range, count] : per_range)
      if (count >= kPromote) dense.push_back(range);
    if (!dense.empty()) {
      // In ascending order, each range may extend the extent the previous
      // one made (or be inside it already).
      std::sort(dense.begin(), dense.end());
      for (uint32_t range : dense)
        if (find_extent(range * kRangeIds) == nullptr) cover(range);
      // Every loose id inside an extent's span now moves there: the dense
      // ranges' and those of ranges an extent grew over.
      std::vector<Entry> rest;
      rest.reserve(entries.size());
      for (const Entry& entry : entries) {
        if (Extent* e = find_extent(entry.id)) {
          e->values[entry.id - e->lo()] = entry.value;
          ++e->held;
          ++in_extents_;
        } else {
          rest.push_back(entry);
        }
      }
      entries.swap(rest);
    }
  }
  rebuild(entries, entries.size() + extra);
}

void IdSlots::rebuild(const std::vector<Entry>& entries, size_t expected) {
  if (expected <= 1) {
    free_table();
    loose_ = 0;
    if (!entries.empty()) {
      one_ = entries.front();
      loose_ = 1;
    }
    return;
  }
  const uint8_t bits = bits_for(expected);
  auto* table = new Entry[size_t{1} << bits]();
  free_table();
  table_ = table;
  bits_ = bits;
  loose_ = 0;
  for (const Entry& e : entries) table_insert(e);
}

void IdSlots::loose_erase(uint32_t id) {
  Entry* found = loose_find(id);
  if (found == nullptr) return;
  if (bits_ == 0) {
    one_ = Entry{0, 0};
    loose_ = 0;
    return;
  }
  // Backward-shift deletion: each entry after the hole that may move there
  // (its home is not between the hole and itself) does, so no tombstones.
  const uint32_t mask = (uint32_t{1} << bits_) - 1;
  uint32_t hole = static_cast<uint32_t>(found - table_);
  for (uint32_t j = (hole + 1) & mask; table_[j].value != 0; j = (j + 1) & mask) {
    if (((j - home(table_[j].id)) & mask) >= ((j - hole) & mask)) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole] = Entry{0, 0};
  --loose_;
  if (loose_ <= 1 || (bits_ > kMinBits && size_t{loose_} * 8 < (size_t{1} << bits_))) {
    std::vector<Entry> entries = loose_entries();
    rebuild(entries, entries.size());
  }
}

void IdSlots::demote(size_t index) {
  Extent& extent = extents_[index];
  std::vector<Entry> entries = loose_entries();
  entries.reserve(entries.size() + extent.held);
  const uint32_t base = extent.lo();
  const size_t span = size_t{extent.pages} * kRangeIds;
  for (size_t i = 0; i < span; ++i)
    if (const uint32_t v = extent.values[i]) entries.push_back(Entry{static_cast<uint32_t>(base + i), v});
  // A range still dense in it comes back to an extent at the loose table's
  // next growth.
  rebuild(entries, entries.size());
  in_extents_ -= extent.held;
  extents_.erase(extents_.begin() + index);
  if (extents_.empty()) {
    extents_.shrink_to_fit();
  } else if (extents_.capacity() > 2 * extents_.size() + 4) {
    extents_.shrink_to_fit();
  }
}

}  // namespace quillon
