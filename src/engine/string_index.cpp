#include "engine/string_index.h"

#include <algorithm>
#include <bit>

#include "core/base/failure.h"
#include "core/base/id_gather.h"

namespace quillon {

namespace {

// First walk budget of a prefix in the dictionary (units of
// StringDictionary::prefix_ids): one per kWalkShare indexed strings, at least
// kMinWalk. Over 1M ids (random strings of 8-16 letters; 50 distinct values;
// 100k values of 10 ids each) the positions answer a broad prefix in
// 0.05-1.2 ms, mostly 0.5-1.2 ms, and the walk costs 1.5-2.5 ns a unit (20-50
// before answers were gathered and written in one block). With 1M ids the
// budget is 7,800 units: prefixes of up to about 4,000 distinct strings are
// walked (1,464 e-mail addresses: 6 us), and a walk that gives up has cost a
// few percent of the positional answer.
constexpr size_t kMinWalk = 512;
constexpr size_t kWalkShare = 128;
// Past that budget the walk goes on within the budget the positions' cost
// sets: they take 0.2 to 1 ns per id of the sets they intersect (0.5
// mostly: 1.25M ids for a 2-letter prefix of random strings over 1M ids,
// 0.48 ms; Debian's "lib", 3.2M ids at 1M names, 2.5 ms). A walk costs about
// 1.5 ns a unit (a string of one id is 2 units) where the strings hold an id
// each, inline, and the dictionary's nodes stay in cache (up to
// kCachedStrings strings: Debian's 64k names), and up to 6 where each string
// reaches its ids through a block of its own (200k orders under 10k of 50k
// shipping codes: 2.3 ms walked against 0.94 by the positions).
constexpr uint64_t kTermIdsPerWalkUnit = 3;
constexpr uint64_t kTermIdsPerDistantWalkUnit = 12;
constexpr size_t kCachedStrings = size_t{1} << 17;

// Walk budget of a suffix in the reversed order: one unit per
// kSuffixWalkShare / min(4, 2^floor(log2(length))) indexed strings, at least
// kMinWalk: 1/8 of them for one byte, 1/4 for two or three, 1/2 from four.
// The positions answer a suffix by intersecting a bitmap per byte of the
// needle at the end of every string length, so their cost grows with the
// needle: per indexed id 0.2-1.7 ns for one byte, 0.4-0.6 for two or three,
// 0.5-3 for four to nine, 4-11 for sixteen (random strings of 8-16 letters,
// Debian's package names at 64k and 1M ids, e-mail addresses held by 20 ids
// each). The walk costs 2.5-4 ns a unit when it answers and 1.5-2.5 when it
// gives up (the ids are only gathered on the way), whatever the needle. So
// the walk answers wherever it is much the cheaper (Debian's "-dev", 17% of
// the names: 0.05 ms against 0.19 at 64k ids; "s", 10% of 1M: 0.22 against
// 1.06), and one that gives up costs at most about what the positions then
// cost (a suffix of every address at 100k ids: "e" 0.02 ms more than the
// positions' 0.02, "mple" 0.08 more than their 0.05).
constexpr size_t kSuffixWalkShare = 8;

}  // namespace

void StringIndex::insert(const ShortString& text, uint32_t id) {
  if (text.empty()) {
    empties.add(id);
    return;
  }
  if (is_long(text.view())) {
    if (!grams) grams = std::make_unique<GramIndex>();
    grams->insert(text, id);
  } else if (positions) {
    positions->insert(text.view(), id);
  } else {
    ++short_writes_;
  }
  dictionary.insert(text, id);
  build_positions_if_due();
}

void StringIndex::build_positions_if_due() {
  if (positions || short_writes_ < kPositionsFrom) return;
  auto built = std::make_unique<PositionalBitmap>();
  dictionary.walk(false, [&](std::string_view text, const IdGroup& group) {
    if (is_long(text)) return true;
    if (group.bitmap) {
      group.bitmap->for_each([&](uint32_t id) { built->stage(text, id); });
    } else {
      for (uint32_t id : group.ids) built->stage(text, id);
    }
    return true;
  });
  built->flush();
  positions = std::move(built);
}

template <typename Keep>
Bitmap StringIndex::scan_short(Keep keep) const {
  IdGather out;  // the walk's sets stay in place under the strings lock
  dictionary.walk(false, [&](std::string_view text, const IdGroup& group) {
    if (is_long(text) || !keep(text)) return true;
    if (group.bitmap) {
      out.add(*group.bitmap);
    } else {
      out.add(group.ids);
    }
    return true;
  });
  return out.take();
}

void StringIndex::stage(const ShortString& text, uint32_t id) {
  if (text.empty()) {
    empties.add(id);
    return;
  }
  if (is_long(text.view())) {
    if (!grams) grams = std::make_unique<GramIndex>();
    grams->insert(text, id);
  } else if (positions) {
    positions->stage(text.view(), id);
  } else {
    ++short_writes_;
  }
  dictionary.stage(text, id);
}

void StringIndex::flush() {
  if (positions) positions->flush();
  dictionary.flush();
  build_positions_if_due();
}

void StringIndex::remove(std::string_view bytes, uint32_t id) {
  if (bytes.empty()) {
    empties.remove(id);
    return;
  }
  if (is_long(bytes)) {
    if (grams) grams->remove(bytes, id);
  } else if (positions) {
    positions->remove(bytes, id);
  }
  dictionary.remove(bytes, id);
}

bool StringIndex::replace(const ShortString& from, const ShortString& to, uint32_t id) {
  if (is_long(from.view()) || is_long(to.view()) || !positions) return false;
  const std::optional<size_t> start = PositionalBitmap::placement(positions->chunk_count(), from.size());
  if (!start || !positions->starts_at(*start).contains(id)) return false;
  positions->replace(from.view(), to.view(), id);
  dictionary.remove(from.view(), id);
  dictionary.insert(to, id);
  return true;
}

void StringIndex::retain(const Bitmap& keep) {
  if (positions) positions->retain(keep);
  if (grams) grams->retain(keep);
  dictionary.retain(keep);
  empties &= keep;
}

Bitmap StringIndex::exact_ids(std::string_view needle, const Bitmap* within) const {
  if (!needle.empty()) return dictionary.exact_ids(needle, within);
  return copy_within(empties, within);
}

size_t StringIndex::count_exact(std::string_view needle) const {
  return needle.empty() ? empties.cardinality() : dictionary.count_exact(needle);
}

Bitmap StringIndex::prefix_ids(std::string_view prefix) const {
  if (prefix.empty()) {
    Bitmap out = positions ? positions->all_ids() : scan_short([](std::string_view) { return true; });
    if (grams) out |= grams->all_ids();
    out |= empties;
    return out;
  }
  // Narrow: one range of the dictionary. A walk that reaches its budget goes
  // on within what the positions would cost (their cost follows the ids of
  // the sets they would intersect, counted then): so allowed, it answers a
  // broad prefix in half their time or less where walking is cheap
  // (Debian's names starting "lib", 41% of 64k: 81 us against 190). Broad
  // past that: the walk gives up and the positions answer in one pass, the
  // grams by checking the long texts that hold the prefix's grams.
  const size_t budget = std::max<size_t>(kMinWalk, dictionary.id_count() / kWalkShare);
  auto as_dear_as_positions = [&]() -> size_t {
    if (!positions) return 0;
    const bool near = dictionary.size() <= kCachedStrings && dictionary.id_count() <= 2 * dictionary.size();
    return static_cast<size_t>(positions->prefix_terms(prefix) / (near ? kTermIdsPerWalkUnit : kTermIdsPerDistantWalkUnit));
  };
  if (auto ids = dictionary.prefix_ids(prefix, budget, as_dear_as_positions)) return std::move(*ids);
  Bitmap out = positions ? positions->prefix_ids(prefix)
                         : scan_short([&](std::string_view text) { return text.starts_with(prefix); });
  if (grams) out |= grams->prefix_ids(prefix);
  return out;
}

Bitmap StringIndex::suffix_ids(std::string_view needle) const {
  // Narrow: one range of the dictionary's reversed order, long strings
  // included (the first suffix asked of the attribute makes that order).
  // Broad: the walk gives up within its budget and the positions and the
  // grams answer. A few strings are checked one by one and get no reversed
  // order (nor does the shared empty index read for an attribute with no
  // strings: it holds none).
  if (dictionary.id_count() >= kPositionsFrom) {
    const size_t share = kSuffixWalkShare >> std::min<size_t>(2, std::bit_width(needle.size()) - 1);
    const size_t budget = std::max<size_t>(kMinWalk, dictionary.id_count() / share);
    if (auto ids = dictionary.suffix_ids(needle, budget)) return std::move(*ids);
  }
  Bitmap out = positions ? positions->suffix_ids(needle)
                         : scan_short([&](std::string_view text) { return text.ends_with(needle); });
  if (grams) out |= grams->suffix_ids(needle);
  return out;
}

Bitmap StringIndex::contains_ids(std::string_view needle) const {
  Bitmap out = positions ? positions->contains_ids(needle)
                         : scan_short([&](std::string_view text) { return text.find(needle) != std::string_view::npos; });
  if (grams) out |= grams->contains_ids(needle);
  return out;
}

}  // namespace quillon
