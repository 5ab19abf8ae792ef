#include "core/structures/string_interner/string_interner.h"

#include <string>

#include "core/base/failure.h"
#include "core/base/hash.h"

namespace quillon {

InternKey intern_key(std::string_view text) {
  return InternKey{digest_bytes(text), static_cast<uint32_t>(text.size())};
}

std::optional<uint32_t> InternTable::find(const InternKey& key, std::string_view text) const {
  auto it = ids_by_key_.find(key);
  if (it == ids_by_key_.end()) return std::nullopt;
  for (uint32_t id : it->second)
    if (texts_[id].view() == text) return id;
  return std::nullopt;
}

std::string_view InternTable::text(uint32_t id) const {
  if (id >= texts_.size()) fail("interned id " + std::to_string(id) + " out of range");
  return texts_[id].view();
}

MutableInterner::MutableInterner(InternKeyFn key_fn) : InternTable(key_fn) {
  texts_.reserve(1024);
  ids_by_key_.reserve(1024);
}

uint32_t MutableInterner::intern(const InternKey& key, std::string_view text) {
  if (auto id = find(key, text)) return *id;
  const auto id = static_cast<uint32_t>(texts_.size());
  texts_.emplace_back(text);
  ids_by_key_[key].push_back(id);
  return id;
}

ImmutableInterner MutableInterner::freeze() const {
  ImmutableInterner snap(key_fn_);
  snap.texts_ = texts_;  // a vector copy is sized to its contents
  snap.ids_by_key_ = ids_by_key_;
  return snap;
}

StrInterner::StrInterner(InternKeyFn key_fn)
    : key_fn_(key_fn),
      writer_(LockSpec{LockRank::kInterner, "interner writer"}, key_fn),
      current_(std::make_shared<const ImmutableInterner>(writer_.lock()->freeze())) {}

std::shared_ptr<const ImmutableInterner> StrInterner::snapshot() const {
  // A compare-exchange that always fails (current_ is never null) is a load.
  // It stands in for load(): libstdc++ 12's load() drops its internal lock bit
  // with relaxed order, so its read of the pointer is not ordered before the
  // next store's write (ThreadSanitizer reports the race). The failure path
  // drops the lock bit with the failure order, seq_cst here, which releases.
  std::shared_ptr<const ImmutableInterner> snap;
  current_.compare_exchange_strong(snap, nullptr, std::memory_order_seq_cst,
                                   std::memory_order_seq_cst);
  return snap;
}

uint32_t StrInterner::intern(std::string_view text) {
  const InternKey key = key_fn_(text);
  if (auto id = snapshot()->find(key, text)) return *id;

  auto writer = writer_.lock();
  // Another thread may have interned the text since the snapshot was loaded.
  // Every id in the writable state was published before its writer unlocked,
  // so a hit needs no new snapshot.
  if (auto id = writer->find(key, text)) return *id;
  const uint32_t id = writer->intern(key, text);
  current_.store(std::make_shared<const ImmutableInterner>(writer->freeze()),
                 std::memory_order_release);
  return id;
}

StrInterner& INTERNER() {
  // Leaked on purpose: attribute ids are held by objects and engines that
  // the interpreter may release during its shutdown, after static destructors
  // have run, and reads from such teardown code must still find a live
  // interner. The memory goes back with the process.
  static StrInterner* const interner = new StrInterner();
  return *interner;
}

}  // namespace quillon
