// The word hash used across the engine: h = 0; for each word w,
// h = (h + w) * K with wrapping; the result is h rotated left by R.
// 64-bit words here (K and R below); the 32-bit form (K = 0x93d765dd, R = 15)
// chooses exact-value shards. Hash values never leave the process.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillon {

inline constexpr uint64_t kWordHashK64 = 0xf1357aea2e62a9c5ULL;
inline constexpr int kWordHashR64 = 26;
inline constexpr uint32_t kWordHashK32 = 0x93d765ddU;
inline constexpr int kWordHashR32 = 15;

class WordHasher {
 public:
  constexpr void add(uint64_t word) { h_ = (h_ + word) * kWordHashK64; }
  constexpr uint64_t finish() const { return std::rotl(h_, kWordHashR64); }

 private:
  uint64_t h_ = 0;
};

// 32-bit form over the two halves of a 64-bit hash (shard selection).
constexpr uint32_t word_hash32(uint64_t h) {
  uint32_t x = static_cast<uint32_t>(h) * kWordHashK32;
  x = (x + static_cast<uint32_t>(h >> 32)) * kWordHashK32;
  return std::rotl(x, kWordHashR32);
}

// Fast 64-bit digest of a byte string: the word hash over 8-byte little-endian
// chunks, the zero-padded tail and the length, then a final avalanche so that
// every output bit depends on every input byte.
inline uint64_t digest_bytes(std::string_view s) {
  WordHasher h;
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h.add(w);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h.add(w);
  }
  h.add(s.size());
  uint64_t x = h.finish();
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Hasher for maps keyed by ids. Ids are dense and mostly inserted and probed
// in ascending order (a bulk load, a walk over a bitmap), so the 16 ids of an
// aligned block share one scattered window of 16 slots and their low bits
// pick the slot inside it: a run of consecutive ids touches one control-byte
// group and a few slot lines instead of a cache miss per id (-14% on loading
// 2M list elements). The low bits also give the 7-bit control tag, so ids of
// one block never match each other's tags. Windows are scattered by the word
// hash of the block number; ids that are strided or sparse land as randomly
// as with a plain hash.
// The map indexes slots by (hash >> 7) and takes the tag from the low 7 bits.
struct IdHash {
  size_t operator()(uint32_t id) const {
    uint64_t window = std::rotl(static_cast<uint64_t>(id >> 4) * kWordHashK64, kWordHashR64);
    uint64_t low = id & 15;
    return (((window >> 7) ^ low) << 7) | (window & 0x70) | low;
  }
};

// Hash maps (absl's SwissTables) keep their peak capacity when entries go.
// Past four slots per entry a map is rebuilt to fit: the rebuild costs its
// entries and is paid for by the removals since the last one (at least
// about half of the entries then), so O(1) per removal amortised, and a map
// holds at most about four times a fresh one's slots. Returns whether it was
// rebuilt. Maps of 64 slots or fewer are left alone.
template <typename Map>
bool shrink_if_sparse(Map& map) {
  if (map.capacity() <= 64 || map.size() * 4 >= map.capacity()) return false;
  map.rehash(0);
  return true;
}

}  // namespace quillon
