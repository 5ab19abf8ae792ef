// The string interner: gives every distinct attribute-name text a permanent
// u32 id, dense from 0 in order of first interning, so attribute maps are
// keyed by small integers. Lookups are frequent and never lock; interning
// takes one mutex and costs amortised constant time, so a program that
// interns many names (generated field names, say) pays per name, not per
// name times the names already held.
//
// Layout. Texts live in chunks that never move (chunk k holds 1024 << k
// texts), so a text, once published, stays readable without a lock. Ids are
// found through an open-addressing table of atomic words (high half: the top
// 32 bits of the text's hash; low half: id + 1, 0 for an empty slot), kept at
// most half full and doubled when it would pass that. A reader probes the
// table it loaded; a doubling publishes a new table and keeps the old ones
// until the interner is destroyed (their sizes are geometric, so all of them
// together take less than the current one), so a reader never meets a freed
// table. Publication order: the text, then the count, then the table word;
// a reader that finds an id in a table can therefore read its text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/short_string.h"
#include "core/base/sync.h"

namespace quillon {

// Immutable text: inline up to 23 bytes, else a shared heap buffer.
using InternedStr = ShortString;

// Lookup key of a text: a 64-bit hash of its bytes and its byte length. Texts
// with equal keys are told apart by comparing bytes.
struct InternKey {
  uint64_t hash;
  uint32_t len;
  bool operator==(const InternKey&) const = default;
};

// The key function: digest_bytes of the text and its length (truncated to 32
// bits; the byte comparison settles any clash that causes).
InternKey intern_key(std::string_view text);
using InternKeyFn = InternKey (*)(std::string_view);

// The process-wide front: one writer at a time, lock-free readers.
class StrInterner {
 public:
  // `key_fn` exists for tests that force equal keys; the engine uses the
  // default.
  explicit StrInterner(InternKeyFn key_fn = &intern_key);
  ~StrInterner();
  StrInterner(const StrInterner&) = delete;
  StrInterner& operator=(const StrInterner&) = delete;

  // The id of `text`, assigning the next id if it is new. A known text costs
  // one key, a probe or two and one byte comparison, and takes no lock. A new
  // text takes the writer mutex: amortised constant time (a table doubling
  // re-places every id, once per doubling). Fails with InternalFailure if the
  // writer mutex was poisoned by an earlier failure.
  uint32_t intern(std::string_view text);

  // The id of `text` if it was ever interned; never interns and never locks.
  // Every text whose intern() returned before this call began is found.
  std::optional<uint32_t> find(std::string_view text) const;

  // The text of `id`, valid for the life of the interner; no lock. Fails with
  // InternalFailure for an id not handed out yet (a caller bug).
  std::string_view text(uint32_t id) const;

  // Number of texts interned so far.
  size_t size() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    InternedStr text;
    uint64_t hash = 0;  // the key's hash, kept for re-placing on a doubling
  };
  struct Table;

  static constexpr size_t kFirstChunk = 1024;
  // 23 chunks hold 1024 * (2^23 - 1) texts, more than u32 ids can name.
  static constexpr size_t kChunks = 23;

  const Entry& entry(uint32_t id) const;
  std::optional<uint32_t> find_in(const Table& table, const InternKey& key, std::string_view text) const;
  static void place(Table& table, uint64_t hash, uint32_t id);

  const InternKeyFn key_fn_;
  // A leaf (LockRank::kInterner); readers never take it. Guards every write
  // below and `tables_`.
  Mutex<char> writer_{LockSpec{LockRank::kInterner, "interner writer"}};
  std::atomic<Entry*> chunks_[kChunks] = {};
  std::atomic<uint32_t> count_{0};
  std::atomic<const Table*> table_{nullptr};  // the newest of tables_
  std::vector<std::unique_ptr<Table>> tables_;
};

// The interner of the process, created on first use (thread-safe) and never
// destroyed.
StrInterner& INTERNER();

}  // namespace quillon
