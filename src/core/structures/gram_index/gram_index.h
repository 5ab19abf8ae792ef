// GramIndex: the long strings of one attribute, found by the bytes, byte
// pairs and byte triples they contain, then checked against their own text.
// Its cost follows the text it holds (a few bytes of postings per byte of
// distinct text) where a positional row costs about 50 bytes per byte.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/short_string.h"
#include "core/structures/string_dictionary/id_set.h"

namespace quillon {

// Each distinct text gets a slot (a small number, reused once its text
// leaves), which holds the text and the ids holding it. The postings are over
// slots, not ids: slots are dense, so their sets stay small, and a text held
// by many ids is indexed once. Grams and their keys:
//   1 byte   (1 << 24) | b0             a needle of 1 byte: the posting is the answer
//   2 bytes  (2 << 24) | b0 << 8 | b1   a needle of 2 bytes: likewise
//   3 bytes  (3 << 24) | b0 << 16 | ...  a needle of 3 bytes: likewise; a longer
//                                        needle: the intersection of its
//                                        triples' postings, each candidate
//                                        checked with memmem over its text
// A posting is an IdSet over slots (one slot inline in the map's 8 bytes, a
// list up to 64, then a roaring bitmap); a posting emptied by removals is
// erased, one that fell back to a few slots is rebuilt as a list.
//
// Cost. A text of n bytes adds at most 3n postings, fewer as its grams repeat
// (24 KB of English prose: about 4,000 triples, 1,500 pairs, 80 bytes), each
// 2-4 bytes in a set plus the map's 16-byte slot for a gram seen first; the
// slot itself is 32 bytes and the lookup entry 32 more. The text is not
// copied: the ShortString shares the heap buffer of the value it came from.
// Inserting costs the text's grams (sorted once); removing a text costs its
// grams again; a query costs its postings plus a memmem over each candidate.
//
// No lock of its own: the owning QueryMap's `strings` lock guards it (read for
// queries, write for everything else). Allocation failure throws
// (std::bad_alloc from the maps, InternalFailure from Bitmap).
class GramIndex {
 public:
  GramIndex() = default;
  GramIndex(const GramIndex&) = delete;
  GramIndex& operator=(const GramIndex&) = delete;

  // Adds id under text (not ""); text's heap buffer is shared, not copied.
  void insert(const ShortString& text, uint32_t id);
  // Removes id from text; the text leaves once no id holds it. A text or id
  // not held is ignored.
  void remove(std::string_view text, uint32_t id);
  // Keeps only the ids in keep (reduction); texts left without ids leave.
  void retain(const Bitmap& keep);

  bool is_empty() const { return live_ == 0; }
  // Distinct texts held, and (text, id) pairs.
  size_t text_count() const { return live_; }
  size_t id_count() const { return id_count_; }
  // Whether id is held under text.
  bool holds(std::string_view text, uint32_t id) const;

  // The string predicates, byte-exact; the empty needle gives every id.
  Bitmap contains_ids(std::string_view needle) const;
  Bitmap prefix_ids(std::string_view needle) const;
  Bitmap suffix_ids(std::string_view needle) const;
  Bitmap all_ids() const;

  // Approximate bytes held: the maps at their capacity, the slots, the sets
  // (not the texts, which the stored values own).
  size_t memory_bytes() const;
  // Number of distinct grams (postings) held.
  size_t gram_count() const { return grams_.size(); }

 private:
  struct Text {
    ShortString text;
    IdSet ids;  // empty: a free slot
  };
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
  };
  struct ViewEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  enum class Check { kContains, kPrefix, kSuffix };

  // The distinct keys of text's grams, ascending.
  static void keys_of(std::string_view text, std::vector<uint32_t>& out);
  // Slots whose text holds every gram of needle (1 byte or more); exactly
  // the slots containing needle when it is 3 bytes or shorter.
  Bitmap candidates(std::string_view needle) const;
  // The ids of the candidate slots whose text passes `check`.
  Bitmap verified(const Bitmap& slots, std::string_view needle, Check check) const;
  // Takes a slot's text out of every posting and frees the slot.
  void drop_slot(uint32_t slot);

  std::vector<Text> texts_;     // slot -> text and its ids
  std::vector<uint32_t> free_;  // slots whose text left, reused first
  absl::flat_hash_map<ShortString, uint32_t, ViewHash, ViewEq> slot_of_;
  absl::flat_hash_map<uint32_t, IdSet> grams_;  // gram key -> slots
  size_t live_ = 0;
  size_t id_count_ = 0;
};

}  // namespace quillon
