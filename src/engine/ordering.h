// Ordering of an index's or a view's objects by the value of one attribute
// (Index.order_by, FilteredIndex.order_by). Numbers (int and float in one
// order) come first, then strings by code point, then dates, naive
// datetimes and aware datetimes (by UTC instant), each a block of its own
// (Python orders none of these kinds against another); objects holding the
// same value come by ascending id; reversed, the values come in the opposite
// order and ties still by ascending id. Objects with no such value there
// (missing, None, NaN, a bool, a list, tuple, set or dict, any other kind)
// come last, by ascending id, in both directions.
//
// Cost: the ordered structures are walked from the first (last) value and
// every id met is tested against the selection, until offset + limit ids
// are found, so the cost follows offset + limit and the number of values
// walked past, not the number of objects held. A value held by a large set
// of ids is counted against the selection at once (one intersection
// cardinality) while the offset is being skipped. The objects with no
// ordered value are reached only after every ordered value has been walked.
//
// GIL: none of this takes it; the caller releases it around the call and
// builds the list of objects afterwards (interfaces/ordering.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/short_string.h"
#include "core/structures/ordered_bitmap/ordered_bitmap.h"
#include "engine/filtered_index.h"
#include "engine/index.h"

namespace quillon {

struct OrderRequest {
  ShortString attr;  // a name or a dotted path
  bool descending = false;
  uint64_t offset = 0;
  uint64_t limit = UINT64_MAX;
};

// The ids of the objects at positions [offset, offset + limit) of the order.
// Lock order: the engine's maps, its members, then the attribute's strings
// and numbers (and the nested engines of a dotted path, level by level).
std::vector<uint32_t> order_ids(const IndexAPI& engine, const OrderRequest& request);
// The same over a view's selection, counting only the ids that still count
// for it (FilteredIndexData::live_ids), id by id as they are met. Lock
// order: the maps, the item table, then as above.
std::vector<uint32_t> order_ids(const FilteredIndexData& view, const OrderRequest& request);

// Counts per value (Index.counts, FilteredIndex.counts): for each distinct
// number, string, bool, date and datetime at an attribute (a name or a dotted path), how
// many selected objects hold it, as the value itself or as an element of a
// list, tuple or set (an object counts once per value however many of its
// elements equal it), through the same holders an equality query finds.
// Values are distinct as Python's == tells them: 1, 1.0 and True are one
// value, 0, -0.0 and False another (a NaN equals nothing: it has no count).
// Computed from the value structures and id sets: one intersection
// cardinality per distinct value (after mapping element ids to their
// holders, when the attribute holds containers), no object is read.
struct ValueCount {
  enum Kind : uint8_t { kNumber, kText, kBool, kMoment } kind = kNumber;
  OrderedKey key = 0;  // kNumber; kMoment: the ordered key of the Moment key
  Clock clock = Clock::kDate;  // kMoment
  std::string text;    // kText (UTF-8)
  bool flag = false;   // kBool
  uint64_t count = 0;
};

// Numbers ascending, then strings in code-point order, dates, naive and
// aware datetimes, then the bools that equal no number counted (False, then
// True). Lock order as order_ids.
std::vector<ValueCount> value_counts(const IndexAPI& engine, const ShortString& attr);
std::vector<ValueCount> value_counts(const FilteredIndexData& view, const ShortString& attr);

}  // namespace quillon
