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

// Hasher for maps keyed by small dense integers (ids): one multiply, one rotate.
struct IdHash {
  size_t operator()(uint32_t id) const {
    return std::rotl(static_cast<uint64_t>(id) * kWordHashK64, kWordHashR64);
  }
};

}  // namespace quillon
