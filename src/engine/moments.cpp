// Dates and datetimes by value: each clock (engine/value.h, Moment) in a
// NumberOrder of its own inside the attribute's NumberIndex, keyed by the
// ordered key of its integer key, so equality is one probe and a comparison
// or range is one ordered walk over what it finds.
#include "engine/query.h"

namespace quillon {

void NumberIndex::insert_moment(const Moment& m, uint32_t id) {
  if (!moments) moments = std::make_unique<std::array<NumberOrder, 3>>();
  (*moments)[static_cast<size_t>(m.clock)].insert(ordered_key(m.key), id);
}

void NumberIndex::remove_moment(const Moment& m, uint32_t id) {
  if (moments) (*moments)[static_cast<size_t>(m.clock)].remove(ordered_key(m.key), id);
}

Bitmap QueryMap::moment_range_raw(QueryExpr::Op op, const Moment& a, const Moment* b) const {
  using Op = QueryExpr::Op;
  constexpr OrderedKey kLast = (OrderedKey{1} << kOrderedKeyBits) - 1;
  if (b != nullptr && b->clock != a.clock) return Bitmap();  // no order across clocks
  const OrderedKey key = ordered_key(a.key);
  OrderedKey lo = 0, hi = kLast;
  switch (op) {
    case Op::Gt: lo = key + 1; break;
    case Op::Ge: lo = key; break;
    case Op::Lt:
      if (key == 0) return Bitmap();
      hi = key - 1;
      break;
    case Op::Le: hi = key; break;
    case Op::Bt:
      if (b == nullptr) return Bitmap();
      lo = key;
      hi = ordered_key(b->key);
      break;
    default: return Bitmap();
  }
  auto g = numbers_.read();
  const NumberOrder* order = g->moment_order(a.clock);
  if (order == nullptr) return Bitmap();
  return *order->collect(lo, hi, SIZE_MAX);
}

}  // namespace quillon
