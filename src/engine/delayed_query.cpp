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

void BulkQueryMapAdder::stage_number(const CastValue& number, uint32_t id) {
  (*numbers_).make().stage(number_key(number), id);
}

void BulkQueryMapAdder::stage_str(const ShortString& text, uint32_t id) {
  (*strings_).make().stage(text, id);
}

void BulkQueryMapAdder::stage_bool(bool value, uint32_t id) {
  if (!*bools_) *bools_ = std::make_unique<BooleanBitmap>();
  (*bools_)->part(value).stage(id);
}

}  // namespace quillon
