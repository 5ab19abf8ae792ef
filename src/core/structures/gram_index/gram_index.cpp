#include "core/structures/gram_index/gram_index.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <utility>

#include "core/base/hash.h"
#include "core/base/id_gather.h"

namespace quillon {

namespace {


uint32_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

uint32_t key1(std::string_view s, size_t i) { return (1u << 24) | byte_at(s, i); }
uint32_t key2(std::string_view s, size_t i) { return (2u << 24) | byte_at(s, i) << 8 | byte_at(s, i + 1); }
uint32_t key3(std::string_view s, size_t i) {
  return (3u << 24) | byte_at(s, i) << 16 | byte_at(s, i + 1) << 8 | byte_at(s, i + 2);
}

// The key of a whole needle of 1 to 3 bytes.
uint32_t key_of(std::string_view s) {
  switch (s.size()) {
    case 1: return key1(s, 0);
    case 2: return key2(s, 0);
    default: return key3(s, 0);
  }
}

// Past this many postings a conjunction stops narrowing: the candidates left
// are checked by memmem, which costs less than another intersection once
// they are few (their postings are sorted smallest first).
constexpr size_t kMaxTerms = 16;
constexpr uint64_t kFewCandidates = 4;

// A posting that fell to this many slots goes back to a list (a bitmap keeps
// its containers as its slots leave).
constexpr size_t kRelistAt = IdSet::kListMax / 2;

// From this length on a text's grams are gathered in a bitset of every
// possible gram rather than sorted (see keys_of).
constexpr size_t kDenseKeysFrom = size_t{1} << 18;

}  // namespace

void GramIndex::keys_of(std::string_view text, std::vector<uint32_t>& out) {
  out.clear();
  const size_t n = text.size();
  if (n >= kDenseKeysFrom) {
    // A large text: one bit per possible gram (2 MiB for the triples, fresh
    // zero pages) instead of a key per byte position sorted (12 bytes per
    // byte of text at the peak); read back in key order.
    std::vector<uint64_t> seen((uint64_t{1} << 24) / 64 + (uint64_t{1} << 16) / 64 + 256 / 64);
    uint64_t* tri = seen.data();
    uint64_t* bi = tri + (uint64_t{1} << 24) / 64;
    uint64_t* uni = bi + (uint64_t{1} << 16) / 64;
    auto mark = [](uint64_t* bits, uint32_t k) { bits[k >> 6] |= uint64_t{1} << (k & 63); };
    for (size_t i = 0; i < n; ++i) mark(uni, byte_at(text, i));
    for (size_t i = 0; i + 1 < n; ++i) mark(bi, key2(text, i) & 0xffff);
    for (size_t i = 0; i + 2 < n; ++i) mark(tri, key3(text, i) & 0xffffff);
    auto read = [&](const uint64_t* bits, size_t words, uint32_t tag) {
      for (size_t w = 0; w < words; ++w)
        for (uint64_t b = bits[w]; b != 0; b &= b - 1)
          out.push_back(tag | static_cast<uint32_t>(w * 64 + std::countr_zero(b)));
    };
    read(uni, 4, 1u << 24);
    read(bi, (uint64_t{1} << 16) / 64, 2u << 24);
    read(tri, (uint64_t{1} << 24) / 64, 3u << 24);
    return;
  }
  uint64_t bytes[4] = {};
  for (size_t i = 0; i < n; ++i) bytes[byte_at(text, i) >> 6] |= uint64_t{1} << (byte_at(text, i) & 63);
  for (unsigned w = 0; w < 4; ++w)
    for (uint64_t b = bytes[w]; b != 0; b &= b - 1)
      out.push_back((1u << 24) | (w * 64 + static_cast<unsigned>(std::countr_zero(b))));
  for (size_t i = 0; i + 1 < n; ++i) out.push_back(key2(text, i));
  for (size_t i = 0; i + 2 < n; ++i) out.push_back(key3(text, i));
  sort_ids(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

void GramIndex::insert(const ShortString& text, uint32_t id) {
  if (text.empty()) return;
  if (auto it = slot_of_.find(text.view()); it != slot_of_.end()) {
    if (texts_[it->second].ids.add(id)) ++id_count_;
    return;
  }
  std::vector<uint32_t> keys;
  keys_of(text.view(), keys);
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back();
  }
  Text& t = texts_[slot];
  t.text = text;
  t.ids.add(id);
  slot_of_.emplace(text, slot);
  for (uint32_t k : keys) grams_[k].add(slot);
  ++live_;
  ++id_count_;
}

void GramIndex::drop_slot(uint32_t slot) {
  Text& t = texts_[slot];
  std::vector<uint32_t> keys;
  keys_of(t.text.view(), keys);
  for (uint32_t k : keys) {
    auto g = grams_.find(k);
    if (g == grams_.end()) continue;
    IdSet& posting = g->second;
    posting.remove(slot);
    if (posting.empty()) {
      grams_.erase(g);
    } else if (const Bitmap* b = posting.bitmap(); b != nullptr && b->cardinality() <= kRelistAt) {
      posting = IdSet::of_sorted(b->to_vector());
    }
  }
  slot_of_.erase(t.text.view());
  t = Text{};
  --live_;
  if (live_ == 0) {
    // All texts gone: every table back to nothing.
    // (`= {}` would pick the initializer-list assignment, which keeps capacity.)
    texts_ = std::vector<Text>();
    free_ = std::vector<uint32_t>();
    grams_ = decltype(grams_)();
    slot_of_ = decltype(slot_of_)();
    return;
  }
  free_.push_back(slot);
  shrink_if_sparse(grams_);
  shrink_if_sparse(slot_of_);
}

void GramIndex::remove(std::string_view text, uint32_t id) {
  auto it = slot_of_.find(text);
  if (it == slot_of_.end()) return;
  const uint32_t slot = it->second;
  if (!texts_[slot].ids.remove(id)) return;
  --id_count_;
  if (texts_[slot].ids.empty()) drop_slot(slot);
}

void GramIndex::retain(const Bitmap& keep) {
  for (uint32_t slot = 0; slot < texts_.size(); ++slot) {
    Text& t = texts_[slot];
    if (t.ids.empty()) continue;
    const size_t before = t.ids.size();
    t.ids.retain_in(keep);
    id_count_ -= before - t.ids.size();
    if (t.ids.empty()) {
      drop_slot(slot);
      if (texts_.empty()) return;
    }
  }
}

bool GramIndex::holds(std::string_view text, uint32_t id) const {
  auto it = slot_of_.find(text);
  return it != slot_of_.end() && texts_[it->second].ids.contains(id);
}

Bitmap GramIndex::candidates(std::string_view needle) const {
  if (needle.size() <= 3) {
    auto g = grams_.find(key_of(needle));
    return g == grams_.end() ? Bitmap() : g->second.to_bitmap();
  }
  absl::InlinedVector<std::pair<size_t, const IdSet*>, 32> terms;
  std::vector<uint32_t> keys;
  keys.reserve(needle.size() - 2);
  for (size_t i = 0; i + 2 < needle.size(); ++i) keys.push_back(key3(needle, i));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (uint32_t k : keys) {
    auto g = grams_.find(k);
    if (g == grams_.end()) return Bitmap();  // a triple no text holds
    terms.emplace_back(g->second.size(), &g->second);
  }
  std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Bitmap out = terms[0].second->to_bitmap();
  for (size_t i = 1; i < std::min(terms.size(), kMaxTerms) && out.cardinality() > kFewCandidates; ++i) {
    if (const Bitmap* b = terms[i].second->bitmap()) {
      out &= *b;
    } else {
      out &= terms[i].second->to_bitmap();
    }
  }
  return out;
}

Bitmap GramIndex::verified(const Bitmap& slots, std::string_view needle, Check check) const {
  IdGather out;
  slots.for_each([&](uint32_t slot) {
    const Text& t = texts_[slot];
    const std::string_view text = t.text.view();
    bool pass;
    switch (check) {
      case Check::kPrefix: pass = text.starts_with(needle); break;
      case Check::kSuffix: pass = text.ends_with(needle); break;
      default:
        pass = needle.size() <= 3 ||
               ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
        break;
    }
    if (pass) out.add(t.ids);
  });
  return out.take();
}

Bitmap GramIndex::contains_ids(std::string_view needle) const {
  if (needle.empty()) return all_ids();
  return verified(candidates(needle), needle, Check::kContains);
}

Bitmap GramIndex::prefix_ids(std::string_view needle) const {
  if (needle.empty()) return all_ids();
  return verified(candidates(needle), needle, Check::kPrefix);
}

Bitmap GramIndex::suffix_ids(std::string_view needle) const {
  if (needle.empty()) return all_ids();
  return verified(candidates(needle), needle, Check::kSuffix);
}

Bitmap GramIndex::all_ids() const {
  IdGather out;
  for (const Text& t : texts_) out.add(t.ids);
  return out.take();
}

size_t GramIndex::memory_bytes() const {
  // A flat hash map's slot array at its capacity: one control byte per slot.
  auto map_bytes = [](const auto& map) {
    using Map = std::decay_t<decltype(map)>;
    return map.capacity() ? malloc_block_bytes(map.capacity() * (sizeof(typename Map::value_type) + 1) + 16) : 0;
  };
  size_t bytes = sizeof(*this) + map_bytes(grams_) + map_bytes(slot_of_) +
                 malloc_block_bytes(texts_.capacity() * sizeof(Text)) +
                 malloc_block_bytes(free_.capacity() * sizeof(uint32_t));
  for (const auto& [key, posting] : grams_) bytes += posting.heap_bytes();
  for (const Text& t : texts_) bytes += t.ids.heap_bytes();
  return bytes;
}

}  // namespace quillon
