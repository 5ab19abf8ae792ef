#include "core/structures/number_order/number_order.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/base/failure.h"
#include "core/base/id_gather.h"

namespace quillon {

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "set addresses are kept shifted right by 4");
static_assert(kOrderedKeyBits + 52 == 128, "a key fills the entry above kind and payload");

namespace {

// Capacity of an array set for n ids: a multiple of 4, so that the 8-byte
// header and the ids fill malloc's 16-byte granules.
uint32_t array_capacity(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t{3}); }

unsigned __int128* new_entries(uint32_t capacity) {
  return static_cast<unsigned __int128*>(::operator new(size_t{capacity} * sizeof(unsigned __int128)));
}

}  // namespace

// Appends entries to blocks filled to kBlockEntries, the last one cut to
// fit: what a bulk merge and a reduction leave behind.
class NumberOrder::Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    for (Block& b : blocks_) ::operator delete(b.data);
  }
  void push(Entry e) {
    if (blocks_.empty() || blocks_.back().size == kBlockEntries)
      blocks_.push_back(Block{new_entries(kBlockEntries), 0, kBlockEntries, 0});
    Block& b = blocks_.back();
    b.data[b.size++] = e;
    b.last = e;
  }
  std::vector<Block> take() && {
    if (!blocks_.empty() && blocks_.back().size < kBlockEntries) resize_block(blocks_.back(), blocks_.back().size);
    blocks_.shrink_to_fit();
    return std::move(blocks_);
  }

 private:
  std::vector<Block> blocks_;
};

NumberOrder::NumberOrder(NumberOrder&& other) noexcept
    : blocks_(std::move(other.blocks_)), staged_(std::move(other.staged_)), size_(std::exchange(other.size_, 0)) {
  other.blocks_.clear();
}

NumberOrder& NumberOrder::operator=(NumberOrder&& other) noexcept {
  if (this != &other) {
    free_all();
    blocks_ = std::move(other.blocks_);
    staged_ = std::move(other.staged_);
    size_ = std::exchange(other.size_, 0);
    other.blocks_.clear();
  }
  return *this;
}

NumberOrder::~NumberOrder() { free_all(); }

void NumberOrder::free_all() {
  for (Block& b : blocks_) {
    for (uint32_t i = 0; i < b.size; ++i)
      if (kind_of(b.data[i]) != kPair) free_set(b.data[i]);
    ::operator delete(b.data);
  }
  blocks_.clear();
  size_ = 0;
}

bool NumberOrder::is_whole(OrderedKey key) {
  constexpr OrderedKey kZero = OrderedKey{1} << 75;
  constexpr OrderedKey kAllBits = (OrderedKey{1} << 76) - 1;
  if (key == kZero) return true;
  OrderedKey p = (key >> 75) & 1 ? key : kAllBits ^ key;  // undo the negation of negatives
  auto mantissa = static_cast<uint64_t>(p);
  auto exponent = static_cast<unsigned>(p >> 64) & 0x7ff;
  if (exponent == 0x7ff || exponent < 1023) return false;  // inf/NaN, or |x| < 1
  unsigned e = exponent - 1023;                            // bits before the binary point, minus one
  return e >= 63 || (mantissa << (e + 1)) == 0;
}

// --- id sets -------------------------------------------------------------

NumberOrder::Entry NumberOrder::set_entry(OrderedKey key, Kind kind, const void* p) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  if ((address & 15) != 0 || (static_cast<uint64_t>(address) >> (kKindShift + 4)) != 0)
    fail("an id set's address does not fit a number entry");
  return key << kKeyShift | Entry{kind} << kKindShift | static_cast<uint64_t>(address >> 4);
}

size_t NumberOrder::ids_in(Entry e) {
  switch (kind_of(e)) {
    case kPair: return 1;
    case kArray: return array_of(e)[0];
    default: return bitmap_of(e)->cardinality();
  }
}

uint32_t* NumberOrder::new_array(std::span<const uint32_t> ids, uint32_t capacity) {
  auto* a = static_cast<uint32_t*>(::operator new((2 + size_t{capacity}) * sizeof(uint32_t)));
  a[0] = static_cast<uint32_t>(ids.size());
  a[1] = capacity;
  if (!ids.empty()) std::memcpy(a + 2, ids.data(), ids.size() * sizeof(uint32_t));
  return a;
}

void NumberOrder::free_set(Entry e) {
  if (kind_of(e) == kArray) {
    ::operator delete(array_of(e));
  } else if (kind_of(e) == kBitmap) {
    delete bitmap_of(e);
  }
}

bool NumberOrder::set_add(Entry& e, uint32_t id) {
  const OrderedKey key = key_of(e);
  if (kind_of(e) == kBitmap) {
    Bitmap* b = bitmap_of(e);
    if (b->contains(id)) return false;
    b->add(id);
    return true;
  }
  uint32_t* a = array_of(e);
  uint32_t* ids = a + 2;
  uint32_t* at = std::lower_bound(ids, ids + a[0], id);
  if (at != ids + a[0] && *at == id) return false;
  if (a[0] == kArrayMax) {
    auto b = std::make_unique<Bitmap>(array_ids(a));
    b->add(id);
    e = set_entry(key, kBitmap, b.get());
    b.release();
    ::operator delete(a);
    return true;
  }
  if (a[0] == a[1]) {
    // Grown by half: a set filled id by id keeps a quarter spare on average.
    uint32_t* grown = new_array(array_ids(a), array_capacity(std::min<size_t>(kArrayMax, a[1] + a[1] / 2 + 1)));
    at = grown + 2 + (at - ids);
    ::operator delete(a);
    a = grown;
    ids = a + 2;
    e = set_entry(key, kArray, a);
  }
  std::memmove(at + 1, at, (ids + a[0] - at) * sizeof(uint32_t));
  *at = id;
  ++a[0];
  return true;
}

bool NumberOrder::set_remove(Entry& e, uint32_t id) {
  const OrderedKey key = key_of(e);
  if (kind_of(e) == kBitmap) {
    Bitmap* b = bitmap_of(e);
    if (!b->contains(id)) return false;
    b->remove(id);
    if (b->cardinality() <= kArrayMax / 2) {
      std::vector<uint32_t> ids = b->to_vector();
      e = set_entry(key, kArray, new_array(ids, array_capacity(ids.size())));
      delete b;
    }
    return true;
  }
  uint32_t* a = array_of(e);
  uint32_t* ids = a + 2;
  uint32_t* at = std::lower_bound(ids, ids + a[0], id);
  if (at == ids + a[0] || *at != id) return false;
  std::memmove(at, at + 1, (ids + a[0] - at - 1) * sizeof(uint32_t));
  --a[0];
  if (a[1] > 8 && a[0] * 2 <= a[1]) {
    e = set_entry(key, kArray, new_array(array_ids(a), array_capacity(a[0] + a[0] / 4)));
    ::operator delete(a);
  }
  return true;
}

// --- blocks --------------------------------------------------------------

void NumberOrder::resize_block(Block& b, uint32_t capacity) {
  capacity = std::max<uint32_t>(capacity, 1);
  Entry* data = new_entries(capacity);
  std::memcpy(static_cast<void*>(data), b.data, b.size * sizeof(Entry));
  ::operator delete(b.data);
  b.data = data;
  b.capacity = capacity;
}

NumberOrder::Pos NumberOrder::lower_bound(Entry x) const {
  auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.last < x; });
  if (it == blocks_.end()) return {blocks_.size(), 0};
  return {static_cast<size_t>(it - blocks_.begin()),
          static_cast<uint32_t>(std::lower_bound(it->data, it->data + it->size, x) - it->data)};
}

void NumberOrder::insert_at(Pos p, Entry x) {
  if (blocks_.empty()) {
    // One entry: an attribute of one nested object of a chain holds one number.
    blocks_.reserve(1);
    blocks_.push_back(Block{new_entries(1), 1, 1, x});
    blocks_.back().data[0] = x;
    return;
  }
  if (p.b == blocks_.size()) p = {blocks_.size() - 1, blocks_.back().size};  // past every entry
  if (blocks_[p.b].size == blocks_[p.b].capacity) {
    Block& b = blocks_[p.b];
    if (b.capacity < kBlockEntries) {
      resize_block(b, std::min(kBlockEntries, b.capacity + b.capacity / 2 + 1));
    } else if (p.b + 1 == blocks_.size() && p.i == b.size) {
      // Past the last entry (keys loaded in order): a new block, and the
      // full one stays full.
      blocks_.push_back(Block{new_entries(4), 1, 4, x});
      blocks_.back().data[0] = x;
      return;
    } else {
      // Split in halves, each with an eighth to spare: a full block (a bulk
      // load's) takes a scattered insert at a sixteenth more memory, not
      // half more, and growth by half copies a block once per a third of
      // its entries inserted.
      const uint32_t half = b.size / 2, rest = b.size - half;
      Block right{new_entries(rest + rest / 8 + 1), rest, rest + rest / 8 + 1, b.last};
      std::memcpy(static_cast<void*>(right.data), b.data + half, right.size * sizeof(Entry));
      b.size = half;
      b.last = b.data[half - 1];
      resize_block(b, half + half / 8 + 1);
      blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(p.b) + 1, right);
      if (p.i > half) p = {p.b + 1, p.i - half};
    }
  }
  Block& b = blocks_[p.b];
  std::memmove(static_cast<void*>(b.data + p.i + 1), b.data + p.i, (b.size - p.i) * sizeof(Entry));
  b.data[p.i] = x;
  if (p.i == b.size) b.last = x;
  ++b.size;
}

void NumberOrder::erase_at(Pos p) {
  Block& b = blocks_[p.b];
  std::memmove(static_cast<void*>(b.data + p.i), b.data + p.i + 1, (b.size - p.i - 1) * sizeof(Entry));
  --b.size;
  if (b.size == 0) {
    ::operator delete(b.data);
    blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(p.b));
    if (blocks_.empty()) {
      std::vector<Block>().swap(blocks_);
    } else if (blocks_.capacity() > 2 * blocks_.size() + 8) {
      blocks_.shrink_to_fit();
    }
    return;
  }
  b.last = b.data[b.size - 1];
  // A block down to a quarter joins its right neighbour when both fit in
  // three quarters of a block; a block down to half its capacity is cut to
  // a quarter above what it holds (growth by half takes it back: no block
  // resizes on every write). Numbers whose pairs became one set entry so
  // leave no block mostly empty.
  if (b.size <= kBlockEntries / 4 && p.b + 1 < blocks_.size() &&
      b.size + blocks_[p.b + 1].size <= kBlockEntries * 3 / 4) {
    Block& next = blocks_[p.b + 1];
    resize_block(b, std::min(kBlockEntries, b.size + next.size + (b.size + next.size) / 4 + 1));
    std::memcpy(static_cast<void*>(b.data + b.size), next.data, next.size * sizeof(Entry));
    b.size += next.size;
    b.last = next.last;
    ::operator delete(next.data);
    blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(p.b) + 1);
    if (blocks_.capacity() > 2 * blocks_.size() + 8) blocks_.shrink_to_fit();
  } else if (b.capacity > 4 && b.size * 2 <= b.capacity) {
    resize_block(b, b.size + b.size / 4 + 1);
  }
}

// --- writes --------------------------------------------------------------

void NumberOrder::insert(OrderedKey key, uint32_t id) {
  Pos p = lower_bound(first_of(key));
  uint32_t held[kMaxPairs];
  size_t n = 0;
  for (Pos q = p; q.b < blocks_.size();) {
    Entry& e = at(q);
    if (key_of(e) != key) break;
    if (kind_of(e) != kPair) {
      size_ += set_add(e, id);
      return;
    }
    if (id_of(e) == id) return;
    held[n++] = id_of(e);
    if (++q.i == blocks_[q.b].size) q = {q.b + 1, 0};
  }
  ++size_;
  if (n < kMaxPairs) {
    const Entry x = pair_entry(key, id);
    insert_at(lower_bound(x), x);
    return;
  }
  // One id more than pairs hold: the number's ids become an array.
  uint32_t ids[kMaxPairs + 1];
  std::copy(held, held + n, ids);
  ids[n] = id;
  std::sort(ids, ids + n + 1);
  for (size_t i = 0; i < n; ++i) erase_at(lower_bound(first_of(key)));
  const Entry x = set_entry(key, kArray, new_array({ids, n + 1}, array_capacity(n + 1)));
  insert_at(lower_bound(x), x);
}

void NumberOrder::remove(OrderedKey key, uint32_t id) {
  for (Pos q = lower_bound(first_of(key)); q.b < blocks_.size();) {
    Entry& e = at(q);
    if (key_of(e) != key) return;
    if (kind_of(e) == kPair) {
      if (id_of(e) == id) {
        erase_at(q);
        --size_;
        return;
      }
      if (++q.i == blocks_[q.b].size) q = {q.b + 1, 0};
      continue;
    }
    if (!set_remove(e, id)) return;
    --size_;
    if (kind_of(e) == kArray && array_of(e)[0] < kMaxPairs) {
      // Back to pairs (from kMaxPairs - 1 ids, so that a number moving
      // between kMaxPairs and kMaxPairs + 1 ids does not convert each time).
      uint32_t* a = array_of(e);
      uint32_t ids[kMaxPairs];
      const uint32_t n = a[0];
      std::copy(a + 2, a + 2 + n, ids);
      ::operator delete(a);
      erase_at(q);
      for (uint32_t i = 0; i < n; ++i) {
        const Entry x = pair_entry(key, ids[i]);
        insert_at(lower_bound(x), x);
      }
    }
    return;
  }
}

void NumberOrder::stage(OrderedKey key, uint32_t id) { staged_.push_back(pair_entry(key, id)); }

void NumberOrder::flush() {
  if (staged_.empty()) return;
  std::sort(staged_.begin(), staged_.end());
  staged_.erase(std::unique(staged_.begin(), staged_.end()), staged_.end());
  size_t entries = 0;
  for (const Block& b : blocks_) entries += b.size;
  if (staged_.size() * 8 < entries) {
    // Few against what is held: inserted one by one, O(log n) each.
    for (Entry s : staged_) insert(key_of(s), id_of(s));
    std::vector<Entry>().swap(staged_);
    return;
  }
  // Merged in one pass: each key's held entries and staged ids make its new
  // entries; a set takes the staged ids in place.
  Builder out;
  std::vector<uint32_t> ids;
  size_t si = 0;
  Pos p{0, 0};
  while (p.b < blocks_.size() || si < staged_.size()) {
    OrderedKey key;
    if (p.b == blocks_.size()) {
      key = key_of(staged_[si]);
    } else if (si == staged_.size()) {
      key = key_of(at(p));
    } else {
      key = std::min(key_of(at(p)), key_of(staged_[si]));
    }
    ids.clear();
    Entry* set = nullptr;
    for (; p.b < blocks_.size() && key_of(at(p)) == key; next(p)) {
      if (kind_of(at(p)) == kPair) {
        ids.push_back(id_of(at(p)));
      } else {
        set = &at(p);
      }
    }
    if (set) {
      // Grown in place: the old block's entry follows the set until the
      // old blocks go, so a failure on the way leaves them whole.
      for (; si < staged_.size() && key_of(staged_[si]) == key; ++si) size_ += set_add(*set, id_of(staged_[si]));
      out.push(*set);
      continue;
    }
    const size_t held = ids.size();
    for (; si < staged_.size() && key_of(staged_[si]) == key; ++si) ids.push_back(id_of(staged_[si]));
    if (held != 0 && held != ids.size()) {
      std::inplace_merge(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(held), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    size_ += ids.size() - held;
    emit(out, key, ids);
  }
  for (Block& b : blocks_) ::operator delete(b.data);  // their sets moved to `out`
  blocks_ = std::move(out).take();
  std::vector<Entry>().swap(staged_);
}

void NumberOrder::emit(Builder& out, OrderedKey key, std::span<const uint32_t> ids) {
  if (ids.size() <= kMaxPairs) {
    for (uint32_t id : ids) out.push(pair_entry(key, id));
  } else if (ids.size() <= kArrayMax) {
    out.push(set_entry(key, kArray, new_array(ids, array_capacity(ids.size()))));
  } else {
    auto b = std::make_unique<Bitmap>(ids);
    out.push(set_entry(key, kBitmap, b.get()));
    b.release();
  }
}

void NumberOrder::retain(const Bitmap& keep) {
  Builder out;
  std::vector<uint32_t> ids;
  size_t kept = 0;
  for (Pos p{0, 0}; p.b < blocks_.size();) {
    const OrderedKey key = key_of(at(p));
    ids.clear();
    std::optional<Entry> large;  // a bitmap kept as it is
    for (; p.b < blocks_.size() && key_of(at(p)) == key; next(p)) {
      Entry& e = at(p);
      if (kind_of(e) == kBitmap) {
        Bitmap* set = bitmap_of(e);
        *set &= keep;
        if (set->cardinality() > kArrayMax) {
          set->compact();
          large = e;
          e = pair_entry(key, 0);  // owned by `out` from here
          continue;
        }
        ids = set->to_vector();
      } else {
        for_each_id(e, [&](uint32_t id) {
          if (keep.contains(id)) ids.push_back(id);
        });
      }
      free_set(e);
      e = pair_entry(key, 0);
    }
    if (large) {
      kept += bitmap_of(*large)->cardinality();
      out.push(*large);
    } else {
      kept += ids.size();
      emit(out, key, ids);
    }
  }
  for (Block& b : blocks_) ::operator delete(b.data);  // every set freed or moved to `out`
  blocks_ = std::move(out).take();
  size_ = kept;
}

// --- reads ---------------------------------------------------------------

Bitmap NumberOrder::get_eq(OrderedKey key, const Bitmap* within) const {
  // At most kMaxPairs pairs: kept inline, no heap block per equality.
  absl::InlinedVector<uint32_t, kMaxPairs> ids;  // ascending: pairs of one key are ordered by id
  for (Pos p = lower_bound(first_of(key)); p.b < blocks_.size(); next(p)) {
    const Entry e = blocks_[p.b].data[p.i];
    if (key_of(e) != key) break;
    if (kind_of(e) == kArray) return bitmap_of_sorted(array_ids(array_of(e)));
    if (kind_of(e) == kBitmap) return copy_within(*bitmap_of(e), within);
    ids.push_back(id_of(e));
  }
  return bitmap_of_sorted(ids);
}

size_t NumberOrder::count_eq(OrderedKey key) const {
  size_t n = 0;
  for (Pos p = lower_bound(first_of(key)); p.b < blocks_.size(); next(p)) {
    const Entry e = blocks_[p.b].data[p.i];
    if (key_of(e) != key) break;
    n += ids_in(e);
  }
  return n;
}

std::optional<Bitmap> NumberOrder::collect(OrderedKey lo, OrderedKey hi, size_t limit, size_t stretch) const {
  if (lo > hi) return Bitmap();
  const Pos from = lower_bound(first_of(lo));
  if (from.b == blocks_.size()) return Bitmap();
  stretch = std::max(stretch, limit);
  size_t spent = 0;
  // Whether the walk stops at key `at`, once `spent` passed the limit, over
  // keys from `lo` to `top` (the range's end or the highest key, whichever
  // is lower). Once a projection fits, the walk is committed and only the
  // stretch bounds it.
  const OrderedKey top = std::min(hi, key_of(blocks_.back().last));
  auto stop = [&](OrderedKey at) {
    if (spent > stretch || limit == stretch) return true;
    const OrderedKey walked = at - lo + 1, span = top - lo + 1;  // 77 bits at most: no overflow below
    if (static_cast<OrderedKey>(spent) * span / walked > stretch) return true;
    limit = stretch;
    return false;
  };
  // Ids in the order of their numbers, sorted once at the end; sets held as
  // bitmaps are united whole, lazily (uniting many into a growing result
  // one by one merged each into arrays of up to 4,096 ids per chunk: a
  // range over numbers each held by 16 ids, 38,000 hits over 1,000,000 ids,
  // cost 400 ns a hit against 60 for distinct numbers). One number's array
  // comes in order and is not sorted again.
  IdGather gather;
  const Entry end = last_of(hi);
  for (size_t b = from.b; b < blocks_.size(); ++b) {
    const Block& blk = blocks_[b];
    const Entry* e = blk.data + (b == from.b ? from.i : 0);
    const Entry* const block_end = blk.data + blk.size;
    // The range ends in this block or goes on past it.
    const bool ends_here = blk.last > end;
    const Entry* const stop_at = ends_here ? std::upper_bound(e, block_end, end) : block_end;
    for (; e != stop_at; ++e) {
      if (kind_of(*e) == kPair) {
        if (++spent > limit && stop(key_of(*e))) return std::nullopt;
        gather.add(id_of(*e));
        continue;
      }
      // A set united whole costs per chunk of ids it spans, not per id.
      const size_t size = ids_in(*e);
      spent += kProbeCost + (size > kUnitedFrom ? size / kUnitedIdsPerUnit : size);
      if (spent > limit && stop(key_of(*e))) return std::nullopt;
      if (kind_of(*e) == kArray) {
        gather.add(array_ids(array_of(*e)));
      } else {
        gather.add(*bitmap_of(*e));  // held in place: the caller's read lock keeps it
      }
    }
    if (ends_here) break;
  }
  return gather.take();
}

size_t NumberOrder::memory_bytes() const {
  size_t bytes = malloc_block_bytes(blocks_.capacity() * sizeof(Block));
  for (const Block& b : blocks_) {
    bytes += malloc_block_bytes(size_t{b.capacity} * sizeof(Entry));
    for (uint32_t i = 0; i < b.size; ++i) {
      const Entry e = b.data[i];
      if (kind_of(e) == kArray) {
        bytes += malloc_block_bytes((2 + size_t{array_of(e)[1]}) * sizeof(uint32_t));
      } else if (kind_of(e) == kBitmap) {
        bytes += malloc_block_bytes(sizeof(Bitmap)) + bitmap_of(e)->heap_bytes();
      }
    }
  }
  return bytes + malloc_block_bytes(staged_.capacity() * sizeof(Entry));
}

}  // namespace quillon
