// Descent: nested insertions deferred until the caller holds no lock.
// Adding an object whose attribute holds an Indexable records the holder ->
// child pair at once and queues the child's own insertion here; drain() then
// inserts the children iteratively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/base/bitmap.h"
#include "engine/value.h"

namespace quillon {

class IndexAPI;
class Descent;

// Children that lost their last holder (an assignment replaced the value that
// referred to them, or their holder was removed), each with the nested
// engine that holds it: they leave it once the caller holds no lock
// (IndexAPI::release_orphans).
using Orphans = std::vector<std::pair<std::shared_ptr<IndexAPI>, uint32_t>>;

// Where a nested insertion sits in its descent: how many holders are above
// the object being inserted, and the holders the relations recorded above the
// place the descent started (for a descent that starts below the top).
struct DescentFrame {
  const Descent* descent;
  uint32_t depth;
  std::shared_ptr<const Bitmap> base;
};
// Null for an insertion made directly by a caller (a descent root).
using Ancestors = const DescentFrame*;

// The queue of one caller's nested insertions. drain() runs them last queued
// first, so the queue holds one branch of the object graph at a time; a
// chain of any depth uses no C stack and a self-reference never asks for a
// lock its own thread holds.
//
// Cycles: a child that is already one of the holders above its holder would
// make the descent loop, so it is not descended into. Those holders are the
// path of the depth-first walk, kept as a stack with a hash set beside it, so
// the test is one lookup however deep the chain.
class Descent {
 public:
  Descent() = default;
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;
  ~Descent();

  // Queues the insertion of `child` (held by the object `holder`, or by one of
  // its list elements) into `engine`.
  // `frame` is the frame of the holder's own insertion, or null for a root.
  void push(std::shared_ptr<IndexAPI> engine, StoredIndexable child, uint32_t holder, Ancestors frame,
            std::shared_ptr<const Bitmap> base);
  // Runs every queued insertion (and those they queue), then releases the
  // orphans (a child referred to again meanwhile stays). No lock held, GIL
  // released.
  void drain();
  bool idle() const { return items_.empty() && orphans_.empty(); }
  // Where removals of old values queue the children they leave without a
  // holder.
  Orphans& orphans() { return orphans_; }
  // Queues every insertion `other` holds (neither may be draining).
  void take_all(Descent& other);
  // Whether `id` is one of the holders above the object being inserted.
  bool on_path(uint32_t id) const { return on_path_.contains(id); }

 private:
  struct Item {
    std::shared_ptr<IndexAPI> engine;
    StoredIndexable child;
    uint32_t holder;
    uint32_t depth;  // holders above the child, this holder included
    std::shared_ptr<const Bitmap> base;
  };
  void truncate_path(size_t length);

  std::vector<Item> items_;
  Orphans orphans_;
  std::vector<uint32_t> path_;
  absl::flat_hash_map<uint32_t, uint32_t> on_path_;  // id -> occurrences on path_
};

}  // namespace quillon
