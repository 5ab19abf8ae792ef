// SuffixOrder: the strings of a StringDictionary in reversed byte order, so
// that the strings ending with a suffix are one range, walked like a prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/short_string.h"
#include "core/structures/string_dictionary/id_set.h"
#include "core/structures/string_dictionary/string_dictionary.h"

namespace quillon {

// Layout. A base of two arrays sorted in reversed byte order, the strings
// (the dictionary's ShortStrings: heap text is shared) and beside them their
// ids (a copy of the dictionary's IdSet), and a delta, a small SortedStrings
// of the strings first written after the base was made. A walk reads only
// the ids array, 8 bytes an entry (eight to a cache line, where a B-tree's
// 32-byte slots hold two), and the base costs 32 bytes an entry and nothing
// for nodes (a B-tree of the same entries: 36-48).
//
// Writes. An id of a string in the base is added or removed in place; a new
// string goes to the delta; a string of the base whose last id leaves stays
// as a hole (an empty set, one step of a walk) until the next merge. Once the
// delta's strings and the holes pass an eighth of the base (and kMergeFrom),
// delta and base are merged into a new base: O(n) once per n/8 such writes,
// so amortised O(1) each.
//
// No lock of its own: the dictionary's owner locks (see StringDictionary).
// Queries never see staged pairs. Allocation failure throws.
class SuffixOrder {
 public:
  static constexpr size_t kMergeFrom = 64;

  // The strings and ids of `strings` (its staged pairs staged here).
  explicit SuffixOrder(const SortedStrings<ByteOrder>& strings);

  // As SortedStrings' writes.
  void insert(const ShortString& text, uint32_t id);
  void remove(std::string_view bytes, uint32_t id);
  void stage(const ShortString& text, uint32_t id);
  void flush();
  void retain(const Bitmap& keep);
  void merge_from(const SortedStrings<ByteOrder>& other);

  // Ids whose string ends with suffix (non-empty), or none once the walk
  // costs more than budget (units as SortedStrings::leading_ids counts them;
  // a hole is one).
  std::optional<Bitmap> suffix_ids(std::string_view suffix, size_t budget) const;

  size_t base_size() const { return texts_.size(); }
  size_t delta_size() const { return delta_.size(); }
  size_t holes() const { return holes_; }
  // Approximate bytes held: the arrays at their capacity, the sets' heap, the
  // delta (not the heap text, which the stored values share).
  size_t memory_bytes() const;

 private:
  // The first string of the base at or after text, searching from `from`
  // on; find: text's own index, or texts_.size() when the base has none.
  size_t lower_bound(std::string_view text, size_t from = 0) const;
  size_t find(std::string_view text, size_t from = 0) const;
  void merge_if_due();

  std::vector<ShortString> texts_;  // ascending in reversed byte order
  std::vector<IdSet> ids_;          // ids_[i] holds the ids of texts_[i]; empty for a hole
  size_t holes_ = 0;
  SortedStrings<ReversedByteOrder> delta_;
  std::vector<std::pair<ShortString, uint32_t>> staged_;
};

}  // namespace quillon
