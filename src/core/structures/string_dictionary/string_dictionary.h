// StringDictionary: the distinct non-empty strings of one attribute in byte
// order, each with the ids holding it. Equality is one B-tree lookup and a
// prefix is one contiguous range, so both cost O(log n + hits) where the
// positional bitmap pays for every byte position of every candidate start.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/id_group.h"
#include "core/base/short_string.h"
#include "core/structures/string_dictionary/id_set.h"

namespace quillon {

// Order: unsigned bytes, shorter first on a tie (std::string_view's order,
// whose char_traits<char> compare bytes as unsigned char), so a prefix's
// strings sit together right after the prefix itself. Transparent, so lookups
// take a string_view without building a key.
struct ByteOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

// Cost. An entry is 32 bytes: a ShortString (text inline up to 23 bytes;
// longer text shares the heap buffer of the caller's ShortString, so a stored
// value's text is held once) and an IdSet (one id inline, a list of up to 64,
// then a roaring bitmap). With the B-tree's nodes that is 36-48 bytes per
// distinct string; measured over 1M ids: 1M distinct strings of 8-16 bytes
// 40 B/id loaded in bulk; 100k values of 10 ids each 12 B/id; 50 values 2 B/id.
//
// No lock of its own: the owning QueryMap's `strings` lock guards it, like the
// positional bitmap beside it. Queries never see staged pairs; the bulk
// writer flushes before it releases the write lock. Allocation failure
// throws (std::bad_alloc from the tree, InternalFailure from Bitmap).
// One end of a range of strings (StringDictionary::range_ids): absent, or
// `text` included or not.
struct TextBound {
  std::string_view text;
  bool inclusive = true;
  bool present = false;
};

class StringDictionary {
 public:
  using Map = absl::btree_map<ShortString, IdSet, ByteOrder>;

  StringDictionary() = default;
  StringDictionary(StringDictionary&&) noexcept = default;
  StringDictionary& operator=(StringDictionary&&) noexcept = default;

  // The empty string is not indexed (its ids are the caller's to keep). A
  // ShortString's heap text is shared, not copied.
  void insert(const ShortString& text, uint32_t id);
  void insert(std::string_view bytes, uint32_t id) { insert(ShortString(bytes), id); }
  // Removes id from the string's set and drops the entry once empty; a
  // string or id not held is ignored.
  void remove(std::string_view bytes, uint32_t id);
  // Staged form of insert, for the bulk writer: invisible until flush(),
  // which sorts the staged pairs and inserts them in order (one tree descent
  // per distinct string instead of one per id, and appends fill the nodes).
  void stage(const ShortString& text, uint32_t id);
  void stage(std::string_view bytes, uint32_t id) { stage(ShortString(bytes), id); }
  void flush();

  // Keeps only the ids in keep; entries left empty are erased (reduction).
  void retain(const Bitmap& keep);
  // Adds every (string, id) of other.
  void merge_from(const StringDictionary& other);

  // No string held (staged ones count).
  bool is_empty() const { return map_.empty() && staged_.empty(); }
  // Number of distinct strings held, and of (string, id) pairs.
  size_t size() const { return map_.size(); }
  size_t id_count() const { return id_count_; }

  // Ids whose string is exactly needle (nothing for "").
  Bitmap exact_ids(std::string_view needle) const;
  // Ids whose string starts with prefix, or none once the walk costs more
  // than `budget` (one unit per entry and per id copied out of a small set,
  // one per 16 ids of a bitmap ORed in, plus 8): the caller then asks the positional
  // bitmap, which answers a broad prefix in one pass over its positions.
  // The empty prefix gives every id.
  std::optional<Bitmap> prefix_ids(std::string_view prefix, size_t budget) const;

  // Calls f(text, ids) for every string held (not ""), in byte order
  // (reversed with `descending`), the ids of one string ascending either
  // way; stops as soon as f returns false, and then returns false. One step
  // per string, plus copying out the ids of a small set (a bitmap set is
  // handed over as it is). Defined in string_dictionary_walk.cpp.
  bool walk(bool descending, absl::FunctionRef<bool(std::string_view, const IdGroup&)> f) const;

  // Ids whose string lies between the bounds in byte order (code-point
  // order for UTF-8: Python's order of str); nothing when they cross. One
  // descent and one step per string in range, plus its ids (large sets ORed
  // in lazily, as prefix_ids does). Defined in string_dictionary_walk.cpp.
  Bitmap range_ids(const TextBound& lower, const TextBound& upper) const;

  // Approximate bytes held: the tree's slots at the fullness a B-tree keeps
  // on average and the id sets (not the heap text, which stored values share).
  size_t memory_bytes() const;

 private:
  Map map_;
  size_t id_count_ = 0;
  std::vector<std::pair<ShortString, uint32_t>> staged_;
};

}  // namespace quillon
