// StringDictionary: the distinct non-empty strings of one attribute in byte
// order, each with the ids holding it, and, once a suffix is asked, the same
// strings ordered by their bytes read backwards. Equality is one B-tree lookup
// and a prefix (a suffix) is one contiguous range of the first (the second)
// order, so each costs O(log n + hits) where the positional bitmap pays for
// every byte position of every candidate start (or end).
#pragma once

#include <absl/container/btree_map.h>
#include <absl/functional/function_ref.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/id_group.h"
#include "core/base/short_string.h"
#include "core/base/id_gather.h"
#include "core/structures/string_dictionary/id_set.h"

namespace quillon {

// Order: unsigned bytes, shorter first on a tie (std::string_view's order,
// whose char_traits<char> compare bytes as unsigned char), so a prefix's
// strings sit together right after the prefix itself. Transparent, so lookups
// take a string_view without building a key. to_bound_after(part) turns part
// into the least string that comes after every string leading with part (in
// the order's reading direction: its last byte read incremented, trailing
// 0xff bytes dropped); false when there is none (part is all 0xff bytes:
// every string from part on leads with it).
struct ByteOrder {
  using is_transparent = void;
  static int compare(std::string_view a, std::string_view b) { return a.compare(b); }
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  static bool to_bound_after(std::string& part) {
    while (!part.empty() && static_cast<unsigned char>(part.back()) == 0xff) part.pop_back();
    if (part.empty()) return false;
    part.back() = static_cast<char>(static_cast<unsigned char>(part.back()) + 1);
    return true;
  }
};

// The byte order of the strings read from their last byte to their first,
// shorter first on a tie: the order of the reversed strings, without
// reversing them (keys share the text of the forward order's). A suffix's
// strings sit together right after the suffix itself. Eight bytes at a time:
// the last eight bytes loaded little-endian are a number whose order is the
// order of those bytes read backwards. lead_key(text) is the last eight bytes
// read backwards as such a number: a smaller key means a smaller string, an
// equal one says nothing (missing bytes read as 0, the least byte, as a
// shorter string comes first).
struct ReversedByteOrder {
  using is_transparent = void;
  static int compare(std::string_view a, std::string_view b) {
    const char* pa = a.data() + a.size();
    const char* pb = b.data() + b.size();
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (; n >= 8; n -= 8) {
      pa -= 8;
      pb -= 8;
      uint64_t x, y;
      std::memcpy(&x, pa, 8);
      std::memcpy(&y, pb, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::big) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y ? -1 : 1;
      }
    }
    while (n-- > 0) {
      const auto ca = static_cast<unsigned char>(*--pa), cb = static_cast<unsigned char>(*--pb);
      if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
  static bool to_bound_after(std::string& part) {
    size_t i = 0;
    while (i < part.size() && static_cast<unsigned char>(part[i]) == 0xff) ++i;
    part.erase(0, i);
    if (part.empty()) return false;
    part[0] = static_cast<char>(static_cast<unsigned char>(part[0]) + 1);
    return true;
  }
  static uint64_t lead_key(std::string_view text) {
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i)
      key = key << 8 | (i < text.size() ? static_cast<unsigned char>(text[text.size() - 1 - i]) : 0u);
    return key;
  }
};

// One end of a range of strings (StringDictionary::range_ids): absent, or
// `text` included or not.
struct TextBound {
  std::string_view text;
  bool inclusive = true;
  bool present = false;
};

// Cost. An entry is 32 bytes: a ShortString (text inline up to 23 bytes;
// longer text shares the heap buffer of the caller's ShortString, so a stored
// value's text is held once) and an IdSet (one id inline, a list of up to 64,
// then a roaring bitmap). With the B-tree's nodes that is 36-48 bytes per
// distinct string; measured over 1M ids: 1M distinct strings of 8-16 bytes
// 40 B/id loaded in bulk; 100k values of 10 ids each 12 B/id; 50 values 2 B/id.
//
// No lock of its own: the owner locks. Queries never see staged pairs; the
// bulk writer flushes before it releases the write lock. Allocation failure
// throws (std::bad_alloc from the tree, InternalFailure from Bitmap).
class SuffixOrder;

template <typename Order>
class SortedStrings {
 public:
  using Map = absl::btree_map<ShortString, IdSet, Order>;

  SortedStrings() = default;
  SortedStrings(SortedStrings&&) noexcept = default;
  SortedStrings& operator=(SortedStrings&&) noexcept = default;

  // The empty string is not indexed (its ids are the caller's to keep). A
  // ShortString's heap text is shared, not copied.
  void insert(const ShortString& text, uint32_t id);
  // Removes id from the string's set and drops the entry once empty; a
  // string or id not held is ignored.
  void remove(std::string_view bytes, uint32_t id);
  // Staged form of insert, for the bulk writer: invisible until flush(),
  // which sorts the staged pairs and inserts them in order (one tree descent
  // per distinct string instead of one per id, and appends fill the nodes).
  void stage(const ShortString& text, uint32_t id);
  void flush();
  // Keeps only the ids in keep; entries left empty are erased (reduction).
  void retain(const Bitmap& keep);
  // Adds every (string, id) of other, held in any order.
  template <typename OtherOrder>
  void merge_from(const SortedStrings<OtherOrder>& other);

  bool is_empty() const { return map_.empty() && !staged_; }
  size_t size() const { return map_.size(); }
  size_t id_count() const { return id_count_; }

  // With `within`, a set held as a bitmap is cut to `within` when that is
  // smaller, instead of copied whole; other forms come whole.
  Bitmap exact_ids(std::string_view needle, const Bitmap* within = nullptr) const;
  size_t count_exact(std::string_view needle) const;
  // Ids whose string leads with `part` in this order's reading direction (a
  // prefix in byte order, a suffix in reversed byte order), or none once the
  // walk costs more than `budget` (one unit per entry and per id copied out
  // of a small set, one per 16 ids of a bitmap ORed in, plus 8). A walk that
  // reaches `budget` asks `more` once for a larger one and goes on within it
  // (a broad range is then priced only when it turns out broad).
  std::optional<Bitmap> leading_ids(std::string_view part, size_t budget,
                                    absl::FunctionRef<size_t()> more = no_more) const;
  // The same walk adding its ids to `into` and its units to `cost`; false,
  // part of the range added, once cost passes the budget.
  bool gather_leading(std::string_view part, size_t budget, size_t& cost, IdGather& into,
                      absl::FunctionRef<size_t()> more = no_more) const;
  // The `more` of a walk with one budget.
  static size_t no_more() { return 0; }
  // See StringDictionary::walk and ::range_ids (string_dictionary_walk.cpp;
  // byte order only).
  bool walk(bool descending, absl::FunctionRef<bool(std::string_view, const IdGroup&)> f) const;
  Bitmap range_ids(const TextBound& lower, const TextBound& upper) const;
  size_t memory_bytes() const;

 private:
  template <typename>
  friend class SortedStrings;
  friend class SuffixOrder;

  Map map_;
  size_t id_count_ = 0;
  // Pairs staged since the last flush; none (null) between bulk loads, which
  // spares every attribute the 24 bytes of an empty vector.
  using Staged = std::vector<std::pair<ShortString, uint32_t>>;
  std::unique_ptr<Staged> staged_;
};

extern template class SortedStrings<ByteOrder>;
extern template class SortedStrings<ReversedByteOrder>;

// The strings in byte order always; in reversed byte order (SuffixOrder)
// only once a suffix has been asked (suffix_ids), and from then on kept in
// step with every write. The second order holds the same strings (the same
// ShortStrings, so heap text is shared) and a copy of each id set: about
// 32 bytes a distinct string plus the sets' heap, paid only by the
// attributes whose suffixes are asked.
//
// Threads. Writes need the owner's exclusive lock; the const methods may run
// together under its shared lock. suffix_ids is const and may make the second
// order: the first caller claims the work (a compare-and-swap of the pointer
// from null to a "making" mark), builds it from the first order (which no
// writer can change while the shared lock is held) and publishes it with a
// release store; a caller that finds the mark is answered nothing (nullopt),
// as if over budget, so no reader ever waits for another. Writers, holding
// the exclusive lock, never see the mark and see whatever was published
// before the readers released the shared lock.
class StringDictionary {
 public:
  using Map = SortedStrings<ByteOrder>::Map;

  StringDictionary() = default;
  StringDictionary(const StringDictionary&) = delete;
  StringDictionary& operator=(const StringDictionary&) = delete;
  ~StringDictionary();

  void insert(const ShortString& text, uint32_t id);
  void insert(std::string_view bytes, uint32_t id) { insert(ShortString(bytes), id); }
  void remove(std::string_view bytes, uint32_t id);
  void stage(const ShortString& text, uint32_t id);
  void stage(std::string_view bytes, uint32_t id) { stage(ShortString(bytes), id); }
  void flush();
  void retain(const Bitmap& keep);
  void merge_from(const StringDictionary& other);
  // No string held (staged ones count).
  bool is_empty() const { return forward_.is_empty(); }
  // Number of distinct strings held, and of (string, id) pairs.
  size_t size() const { return forward_.size(); }
  size_t id_count() const { return forward_.id_count(); }
  // Ids whose string is exactly needle (nothing for "").
  Bitmap exact_ids(std::string_view needle, const Bitmap* within = nullptr) const {
    return forward_.exact_ids(needle, within);
  }
  size_t count_exact(std::string_view needle) const { return forward_.count_exact(needle); }
  // Ids whose string starts with prefix, or none once the walk costs more
  // than `budget` (one unit per entry and per id copied out of a small set,
  // one per 16 ids of a bitmap ORed in, plus 8): the caller then asks the positional
  // bitmap, which answers a broad prefix in one pass over its positions.
  // The empty prefix gives every id.
  std::optional<Bitmap> prefix_ids(std::string_view prefix, size_t budget,
                                   absl::FunctionRef<size_t()> more = SortedStrings<ByteOrder>::no_more) const {
    return forward_.leading_ids(prefix, budget, more);
  }
  // Ids whose string ends with suffix, by one range of the reversed order
  // with the same budget, or none (over budget, or the reversed order being
  // made by another thread). The first call makes the reversed order: one
  // pass over the strings and a sort (about 0.2 s for 1M distinct strings).
  std::optional<Bitmap> suffix_ids(std::string_view suffix, size_t budget) const;
  // Whether the reversed order exists (made by a suffix_ids call).
  bool has_reversed() const { return reversed() != nullptr; }
  // Calls f(text, ids) for every string held (not ""), in byte order
  // (reversed with `descending`), the ids of one string ascending either
  // way; stops as soon as f returns false, and then returns false. One step
  // per string, plus copying out the ids of a small set (a bitmap set is
  // handed over as it is). Defined in string_dictionary_walk.cpp.
  bool walk(bool descending, absl::FunctionRef<bool(std::string_view, const IdGroup&)> f) const {
    return forward_.walk(descending, f);
  }
  // Ids whose string lies between the bounds in byte order (code-point
  // order for UTF-8: Python's order of str); nothing when they cross. One
  // descent and one step per string in range, plus its ids (large sets ORed
  // in lazily, as prefix_ids does). Defined in string_dictionary_walk.cpp.
  Bitmap range_ids(const TextBound& lower, const TextBound& upper) const { return forward_.range_ids(lower, upper); }
  // Approximate bytes held by both orders (not the heap text, which stored
  // values share); reversed_bytes() is the second order's share.
  size_t memory_bytes() const;
  size_t reversed_bytes() const;

 private:
  // reversed_: null until a suffix is asked, making() while a reader makes
  // the order, then the order, owned here and never replaced. See Threads.
  static SuffixOrder* making() { return reinterpret_cast<SuffixOrder*>(uintptr_t{1}); }
  SuffixOrder* reversed() const {
    SuffixOrder* r = reversed_.load(std::memory_order_acquire);
    return r == making() ? nullptr : r;
  }

  SortedStrings<ByteOrder> forward_;
  mutable std::atomic<SuffixOrder*> reversed_{nullptr};
};

}  // namespace quillon
