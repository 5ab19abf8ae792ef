// StringIndex: the strings of one attribute (see below). Guarded by the
// owning QueryMap's `strings` lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/base/bitmap.h"
#include "core/base/short_string.h"
#include "core/structures/gram_index/gram_index.h"
#include "core/structures/positional_bitmap/positional_bitmap.h"
#include "core/structures/string_dictionary/string_dictionary.h"

namespace quillon {

// Strings of one attribute: byte positions for short text, grams for long
// text, every string in a sorted dictionary, and the ids whose value is the
// empty string (which has no byte to place), so that eq(attr, "") is exact.
// The dictionary answers equality with one lookup and a prefix with one
// range; once a suffix has been asked of the attribute it also keeps its
// strings in reversed byte order and answers a suffix with one range of that
// (about as much memory again as the dictionary: paid only by the attributes
// whose suffixes are asked). A broad prefix or suffix (one whose walk passes
// its budget: about 1/128 of the indexed strings for a prefix, 1/8 to 1/2
// for a suffix by its length) and every substring are answered by the
// positions over the short strings and the grams over the long ones, united.
// A string goes to the positions up to kLongText bytes. A position of the row
// costs its ids once per byte value present: in a large population of short
// strings its bitmaps are dense (Debian's 64k package descriptions: about 3
// bytes per byte), but the positions past most strings' ends hold few ids
// each, and a long value alone costs about 220 bytes per byte (1 MB: 221 MiB,
// and a row that stays at that length). Grams cost about 8 bytes per byte of
// short distinct text (few of its grams repeat) and a quarter of a byte per
// byte of prose, and give it all back when the text leaves. So the row stays
// at most kLongText + 2 positions long.
//
// The positions exist only once the attribute has held kPositionsFrom short
// strings (its (string, id) pairs of 1 to kLongText bytes): below that a suffix,
// substring or broad prefix is answered by checking the few distinct short
// strings of the dictionary, and the attribute pays no positional row (about
// 1.8 KB even for one short string: what each level of a chain of nested
// objects paid for its name). Built once, they stay.
struct StringIndex {
  static constexpr size_t kLongText = 96;
  static constexpr size_t kPositionsFrom = 64;
  static bool is_long(std::string_view text) { return text.size() > kLongText; }

  std::unique_ptr<PositionalBitmap> positions;  // texts of 1 to kLongText bytes, once due
  std::unique_ptr<GramIndex> grams;             // longer texts
  StringDictionary dictionary;
  Bitmap empties;

  // The dictionary and the grams share text's heap buffer (text over 23 bytes).
  void insert(const ShortString& text, uint32_t id);
  // Staged in the dictionary and the positions (visible after flush); "" and
  // long text directly.
  void stage(const ShortString& text, uint32_t id);
  void flush();
  void remove(std::string_view bytes, uint32_t id);
  // An assignment of `to` where `id` holds `from` (both non-empty): in place
  // when both are short (only the bytes that differ are written). False, with
  // nothing changed, when `id` does not hold `from` here or either is long.
  bool replace(const ShortString& from, const ShortString& to, uint32_t id);
  void retain(const Bitmap& keep);
  // Ids whose string is exactly needle ("" included).
  // See StringDictionary::exact_ids.
  Bitmap exact_ids(std::string_view needle, const Bitmap* within = nullptr) const;
  size_t count_exact(std::string_view needle) const;
  // Ids whose string starts with prefix; the empty prefix gives every id,
  // those of "" included.
  Bitmap prefix_ids(std::string_view prefix) const;
  // Ids whose non-empty string ends with (contains) a non-empty needle. The
  // first suffix asked of an attribute with kPositionsFrom strings makes the
  // dictionary's reversed order, under the read lock the caller holds (see
  // StringDictionary: a concurrent question answers without it meanwhile).
  Bitmap suffix_ids(std::string_view needle) const;
  Bitmap contains_ids(std::string_view needle) const;
  bool is_empty() const { return empties.empty() && dictionary.is_empty(); }

 private:
  // Makes the positions from the dictionary's short strings once
  // kPositionsFrom short pairs were written (before the positions exist; a
  // pair written again counts again, which only builds them sooner).
  void build_positions_if_due();
  size_t short_writes_ = 0;
  // Ids of the short strings for which keep(text) holds, by a walk of the
  // dictionary (no positions yet: a few strings).
  template <typename Keep>
  Bitmap scan_short(Keep keep) const;
};

}  // namespace quillon
