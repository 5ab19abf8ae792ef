// The string interner: gives every distinct attribute-name text a permanent
// u32 id, dense from 0 in order of first interning, so attribute maps and the
// per-attribute index vectors are keyed by small integers. Interning is rare
// and lookups frequent: readers use an immutable snapshot without locking,
// and every new text publishes a fresh snapshot.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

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

// Immutable text: inline up to 23 bytes, else a shared heap buffer, so copying
// the text table into a snapshot copies no long text.
using InternedStr = ShortString;

// Lookup key of a text: a 64-bit hash of its bytes and its byte length. Texts
// with equal keys are told apart by comparing bytes.
struct InternKey {
  uint64_t hash;
  uint32_t len;
  bool operator==(const InternKey&) const = default;
};

struct InternKeyHash {
  // The hash is already a full-avalanche digest; the map uses it as is.
  size_t operator()(const InternKey& k) const { return k.hash; }
};

// The key function: digest_bytes of the text and its length (truncated to 32
// bits; the byte comparison settles any clash that causes).
InternKey intern_key(std::string_view text);
using InternKeyFn = InternKey (*)(std::string_view);

// Texts by id and ids by key; the part shared by the writable state and the
// snapshots.
class InternTable {
 public:
  // The id of `text`, whose key is `key`, if held: the ids with that key are
  // compared byte by byte in id order.
  std::optional<uint32_t> find(const InternKey& key, std::string_view text) const;
  std::optional<uint32_t> get(std::string_view text) const { return find(key_fn_(text), text); }
  // The text of `id`; fails with InternalFailure for an id this table does not
  // hold (a caller bug: every returned id is in every later snapshot).
  std::string_view text(uint32_t id) const;
  size_t size() const { return texts_.size(); }
  InternKeyFn key_fn() const { return key_fn_; }

 protected:
  using IdList = absl::InlinedVector<uint32_t, 1>;
  using KeyMap = absl::flat_hash_map<InternKey, IdList, InternKeyHash>;

  explicit InternTable(InternKeyFn key_fn) : key_fn_(key_fn) {}

  std::vector<InternedStr> texts_;  // position = id
  KeyMap ids_by_key_;
  InternKeyFn key_fn_;
};

// A snapshot: never changes after it is built.
class ImmutableInterner : public InternTable {
 private:
  friend class MutableInterner;
  using InternTable::InternTable;
};

// The writable state. Not synchronised: StrInterner keeps it behind a mutex.
class MutableInterner : public InternTable {
 public:
  // Room for 1024 texts before the first reallocation.
  explicit MutableInterner(InternKeyFn key_fn = &intern_key);

  // The id of `text`, appending it with the next id when new.
  uint32_t intern(std::string_view text) { return intern(key_fn_(text), text); }
  uint32_t intern(const InternKey& key, std::string_view text);

  // A snapshot: the text table copied at its exact size (long texts shared,
  // not copied) and the key map copied. Linear in the number of texts.
  ImmutableInterner freeze() const;
};

// The process-wide front: one writer at a time, lock-free readers.
class StrInterner {
 public:
  // `key_fn` exists for tests that force equal keys; the engine uses the
  // default.
  explicit StrInterner(InternKeyFn key_fn = &intern_key);

  // The id of `text`. A known text costs one key, one snapshot load and one
  // byte comparison, and takes no lock. A new text locks the writer mutex,
  // appends, then freezes and publishes a new snapshot: O(texts interned so
  // far), fine for attribute names, which are few and stable. Fails with
  // InternalFailure if the writer mutex was poisoned by an earlier failure.
  uint32_t intern(std::string_view text);

  // The current snapshot, kept alive by the returned pointer. Every id that
  // intern returned before this call is in it.
  std::shared_ptr<const ImmutableInterner> snapshot() const;

 private:
  const InternKeyFn key_fn_;
  // A leaf (LockRank::kInterner); readers never take it.
  Mutex<MutableInterner> writer_;
  // Never null. Replaced only with writer_ held. libstdc++'s atomic shared_ptr
  // holds a lock bit while a load copies the pointer and takes its reference,
  // so a store never frees a snapshot that a concurrent load is picking up.
  // Mutable: snapshot() loads through a compare-exchange (see there).
  mutable std::atomic<std::shared_ptr<const ImmutableInterner>> current_;
};

// The interner of the process, created on first use (thread-safe) and never
// destroyed.
StrInterner& INTERNER();

}  // namespace quillon
