/*
 * Keeps a doubly linked list of the locks each thread holds and aborts the process when a new one
 * breaks the order. check_blocking reads the list before the thread waits, so a wrong order is
 * reported instead of risking a hang; acquired then pushes the record. Each record caches the
 * highest non-leaf one at or below it, which moves and releases must repair along with the links.
 */
#include "core/base/lock_order.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

namespace quillon::lock_order {

namespace {

// The top of this thread's list of held locks.
thread_local Held* TOP = nullptr;

void describe(const Tag& tag, char* out, size_t size) {
  if (is_engine_rank(tag.spec.rank)) {
    std::snprintf(out, size, "`%s` (rank %u, engine depth %u)", tag.spec.name,
                  static_cast<unsigned>(tag.spec.rank), static_cast<unsigned>(tag.spec.depth));
  } else {
    std::snprintf(out, size, "`%s` (rank %u%s)", tag.spec.name, static_cast<unsigned>(tag.spec.rank),
                  tag.leaf ? ", leaf" : "");
  }
}

[[noreturn, gnu::cold]] void violated(const char* what, const Tag& wanted, const char* relation, const Tag& held) {
  char a[160], b[160];
  describe(wanted, a, sizeof a);
  describe(held, b, sizeof b);
  std::fprintf(stderr, "Quillon: lock order violated: %s %s %s %s (order: core/base/lock_rank.h)\n", what, a,
               relation, b);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Depth counts only for engine ranks: the span added per depth puts rank 7 at depth 1 above rank
// 10 at depth 0.
Tag::Tag(const LockSpec& s)
    : spec(s),
      level(is_engine_rank(s.rank) ? static_cast<uint32_t>(s.rank) + s.depth * kEngineSpan
                                   : static_cast<uint32_t>(s.rank)),
      leaf(is_leaf(s.rank)) {}

Held* Held::higher(Held* below, Held* h) {
  if (h->tag_->leaf) return below;
  return below == nullptr || h->tag_->level >= below->tag_->level ? h : below;
}

void check_blocking(const Tag& tag, const void* lock) {
  Held* top = TOP;
  if (top == nullptr) return;
  if (top->tag_->leaf) violated("blocking on", tag, "while holding the leaf", *top->tag_);
  // A leaf may be taken under any non-leaf lock, so levels are not compared.
  if (tag.leaf) return;
  Held* highest = top->highest_;
  if (highest == nullptr) return;
  if (tag.level < highest->tag_->level) violated("blocking on", tag, "while holding", *highest->tag_);
  // Peers of equal level may be held together; only the same address is an error, and a lock
  // already held can only turn up here.
  if (tag.level == highest->tag_->level) {
    for (Held* h = top; h != nullptr; h = h->below_)
      if (h->lock_ == lock) violated("blocking on", tag, "which this thread already holds as", *h->tag_);
  }
}

// Levels are not checked, since a tried lock never waits. The list may therefore run 4, 2 going
// up, and highest_ still finds the 4.
void Held::acquired(const Tag& tag, const void* lock) {
  Held* top = TOP;
  if (top != nullptr && top->tag_->leaf) violated("acquiring", tag, "while holding the leaf", *top->tag_);
  tag_ = &tag;
  lock_ = lock;
  below_ = top;
  above_ = nullptr;
  highest_ = higher(top ? top->highest_ : nullptr, this);
  if (top != nullptr) top->above_ = this;
  TOP = this;
}

Held::Held(Held&& other) noexcept
    : tag_(other.tag_),
      lock_(other.lock_),
      below_(other.below_),
      above_(other.above_),
      highest_(other.highest_ == &other ? this : other.highest_) {
  if (tag_ == nullptr) return;
  // Makes the destructor of the moved-from record return early instead of unlinking its
  // neighbours.
  other.tag_ = nullptr;
  if (below_ != nullptr) below_->above_ = this;
  if (above_ != nullptr) {
    above_->below_ = this;
  } else {
    TOP = this;
  }
  for (Held* h = above_; h != nullptr && h->highest_ == &other; h = h->above_) h->highest_ = this;
}

Held::~Held() {
  if (tag_ == nullptr) return;
  // The records above that took their highest from this one take it from
  // below instead: a run right above this record, since a record's highest
  // never decreases going up.
  Held* below_highest = below_ ? below_->highest_ : nullptr;
  for (Held* h = above_; h != nullptr && h->highest_ == this; h = h->above_) {
    // With levels 5, 3, 2 going up, releasing the 5 leaves the 3 as its own highest, and then the
    // 2 takes the 3.
    h->highest_ = higher(below_highest, h);
    below_highest = h->highest_;
  }
  if (below_ != nullptr) below_->above_ = above_;
  if (above_ != nullptr) {
    above_->below_ = below_;
  } else {
    TOP = below_;
  }
}

}  // namespace quillon::lock_order

#endif
