// Ordered comparisons with a str operand: the strings of an attribute in
// Python's order, from the sorted dictionary (and the ids of "", the
// smallest string, which the dictionary does not hold).
#include "engine/query.h"

namespace quillon {

Bitmap QueryMap::text_range_raw(QueryExpr::Op op, std::string_view a, std::string_view b) const {
  using Op = QueryExpr::Op;
  TextBound lower, upper;
  switch (op) {
    case Op::Gt: lower = TextBound{a, false, true}; break;
    case Op::Ge: lower = TextBound{a, true, true}; break;
    case Op::Lt: upper = TextBound{a, false, true}; break;
    case Op::Le: upper = TextBound{a, true, true}; break;
    case Op::Bt:
      lower = TextBound{a, true, true};
      upper = TextBound{b, true, true};
      break;
    default: return Bitmap();
  }
  // "" is at least every lower bound only when that bound is "" itself,
  // included, and at most every upper bound but an excluded "".
  const bool empty_in = (!lower.present || (lower.inclusive && lower.text.empty())) &&
                        (!upper.present || upper.inclusive || !upper.text.empty());
  auto g = strings_.read();
  Bitmap out = g->dictionary.range_ids(lower, upper);
  if (empty_in) out |= g->empties;
  return out;
}

}  // namespace quillon
