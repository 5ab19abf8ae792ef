/*
 * Sends each flat value to the numbers, strings or bools structure by its kind, creating that
 * structure on first use; the final flush therefore skips any that was never made.
 */
#include "engine/delayed_query.h"

namespace quillon {

BulkQueryMapAdder::BulkQueryMapAdder(QueryMap& query_map)
    : strings_(query_map.strings_.write()),
      numbers_(query_map.numbers_.write()),
      bools_(query_map.bools_.write()) {}

BulkQueryMapAdder::~BulkQueryMapAdder() {
  // Flush before any guard is released (members are destroyed after this body).
  if (NumberIndex* n = (*numbers_).if_made()) n->flush();
  if (*bools_) (*bools_)->flush();
  if (StringIndex* s = (*strings_).if_made()) s->flush();
}

void BulkQueryMapAdder::stage(const PyValue& value, uint32_t id) {
  switch (value.kind()) {
    case kInt:
    // Ints and floats share one index, both turned into its key by number_key.
    case kFloat: (*numbers_).make().stage(number_key(value.primitave), id); break;
    case kStr: (*strings_).make().stage(std::get<ShortString>(value.primitave), id); break;
    case kBool:
      if (!*bools_) *bools_ = std::make_unique<BooleanBitmap>();
      (*bools_)->part(std::get<bool>(value.primitave)).stage(id);
      break;
    case kMoment: (*numbers_).make().insert_moment(std::get<Moment>(value.primitave), id); break;
    // A kind without a case above ends in fail, not in a silent skip.
    default: fail("BulkQueryMapAdder::stage: not a flat value");
  }
}

}  // namespace quillon
