#include "core/structures/string_interner/string_interner.h"

#include <bit>
#include <string>

#include "core/base/failure.h"
#include "core/base/hash.h"

namespace quillon {

InternKey intern_key(std::string_view text) {
  return InternKey{digest_bytes(text), static_cast<uint32_t>(text.size())};
}

// An open-addressing table of words `tag << 32 | (id + 1)`; 0 is empty.
// Linear probing from the hash's low bits; never more than half full.
struct StrInterner::Table {
  explicit Table(size_t capacity) : mask(capacity - 1), slots(new std::atomic<uint64_t>[capacity]) {
    for (size_t i = 0; i < capacity; ++i) slots[i].store(0, std::memory_order_relaxed);
  }
  size_t capacity() const { return mask + 1; }

  const size_t mask;
  const std::unique_ptr<std::atomic<uint64_t>[]> slots;
};

namespace {

uint64_t tag_of(uint64_t hash) { return hash >> 32; }

// Chunk k holds ids [1024 * (2^k - 1), 1024 * (2^(k+1) - 1)).
struct ChunkPos {
  size_t chunk;
  size_t offset;
};
ChunkPos chunk_pos(uint32_t id, size_t first) {
  const uint64_t n = id / first + 1;
  const size_t k = std::bit_width(n) - 1;
  return {k, id - first * ((uint64_t{1} << k) - 1)};
}

}  // namespace

StrInterner::StrInterner(InternKeyFn key_fn) : key_fn_(key_fn) {
  tables_.push_back(std::make_unique<Table>(2 * kFirstChunk));
  table_.store(tables_.back().get(), std::memory_order_release);
}

StrInterner::~StrInterner() {
  for (size_t k = 0; k < kChunks; ++k) delete[] chunks_[k].load(std::memory_order_relaxed);
}

const StrInterner::Entry& StrInterner::entry(uint32_t id) const {
  ChunkPos p = chunk_pos(id, kFirstChunk);
  return chunks_[p.chunk].load(std::memory_order_acquire)[p.offset];
}

std::optional<uint32_t> StrInterner::find_in(const Table& table, const InternKey& key, std::string_view text) const {
  const uint64_t tag = tag_of(key.hash);
  for (size_t i = key.hash & table.mask;; i = (i + 1) & table.mask) {
    const uint64_t word = table.slots[i].load(std::memory_order_acquire);
    if (word == 0) return std::nullopt;
    if ((word >> 32) != tag) continue;
    const auto id = static_cast<uint32_t>(word) - 1;
    if (entry(id).text.view() == text) return id;
  }
}

void StrInterner::place(Table& table, uint64_t hash, uint32_t id) {
  size_t i = hash & table.mask;
  while (table.slots[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & table.mask;
  table.slots[i].store(tag_of(hash) << 32 | (uint64_t{id} + 1), std::memory_order_release);
}

std::optional<uint32_t> StrInterner::find(std::string_view text) const {
  return find_in(*table_.load(std::memory_order_acquire), key_fn_(text), text);
}

std::string_view StrInterner::text(uint32_t id) const {
  if (id >= size()) fail("interned id " + std::to_string(id) + " out of range");
  return entry(id).text.view();
}

uint32_t StrInterner::intern(std::string_view text) {
  const InternKey key = key_fn_(text);
  if (auto id = find_in(*table_.load(std::memory_order_acquire), key, text)) return *id;

  auto writer = writer_.lock();
  // Another thread may have interned the text since the table was loaded;
  // the newest table holds every id published so far.
  Table* table = tables_.back().get();
  if (auto id = find_in(*table, key, text)) return *id;

  const uint32_t id = count_.load(std::memory_order_relaxed);
  if (id == UINT32_MAX) fail("too many attribute names");
  ChunkPos p = chunk_pos(id, kFirstChunk);
  Entry* chunk = chunks_[p.chunk].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new Entry[kFirstChunk << p.chunk];
    chunks_[p.chunk].store(chunk, std::memory_order_release);
  }
  chunk[p.offset] = Entry{InternedStr(text), key.hash};

  if (2 * (size_t{id} + 1) > table->capacity()) {
    // Half full: double. Every id is placed again from its kept hash; readers
    // still probing the old table find everything published before this.
    auto bigger = std::make_unique<Table>(2 * table->capacity());
    for (uint32_t old = 0; old < id; ++old) place(*bigger, entry(old).hash, old);
    table = bigger.get();
    tables_.push_back(std::move(bigger));
    table_.store(table, std::memory_order_release);
  }
  // The count before the table word: whoever finds the id may read its text.
  count_.store(id + 1, std::memory_order_release);
  place(*table, key.hash, id);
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
