// BulkQueryMapAdder: the bulk writer of one QueryMap. It holds the write
// locks of the map's strings, numbers and booleans (taken in that order) for
// its whole life and stages ids in the structures' buffers, which are flushed
// into the bitmaps with one add-many per full buffer and once more when the
// adder is destroyed (also during unwinding), before any lock is released.
// While it exists, nobody else can read those three structures, so staged
// (not yet visible) ids are never observed.
#pragma once

#include "engine/query.h"

namespace quillon {

class BulkQueryMapAdder {
 public:
  explicit BulkQueryMapAdder(QueryMap& query_map);
  ~BulkQueryMapAdder();
  BulkQueryMapAdder(const BulkQueryMapAdder&) = delete;
  BulkQueryMapAdder& operator=(const BulkQueryMapAdder&) = delete;

  // An int, float, str, bool, date or datetime: numbers, strings and bools
  // staged; dates and datetimes go in directly (under the numbers lock held).
  void stage(const PyValue& value, uint32_t id);

 private:
  RwLock<Lazy<StringIndex>, WordRwLock>::WriteGuard strings_;
  RwLock<Lazy<NumberIndex>, WordRwLock>::WriteGuard numbers_;
  RwLock<std::unique_ptr<BooleanBitmap>, WordRwLock>::WriteGuard bools_;
};

}  // namespace quillon
