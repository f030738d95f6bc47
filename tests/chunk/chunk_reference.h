// Slow, obviously-correct counterparts of the chunking code for the chunk tests: input data,
// the fingerprint straight from its polynomial definition, and a chunker that applies the
// boundary rule byte by byte. Plain functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/chunk/rabin.h"

namespace vesk::test {

// Deterministic pseudo-random bytes (splitmix64).
inline std::string PseudoRandomBytes(uint64_t seed, size_t n) {
  std::string out(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(z >> (8 * k));
  }
  return out;
}

// (b1*x^(8(W-1)) + ... + bW) mod P by polynomial long division, one bit at a time.
inline uint64_t DefinitionFingerprint(const uint8_t* window, size_t w) {
  uint64_t r = 0;
  for (size_t i = 0; i < w; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      r = (r << 1) | ((window[i] >> bit) & 1);
      if (r >> 63) r ^= rabin::kPolynomial;
    }
  }
  return r;
}

struct RefLimits {
  uint64_t w, mask, min, max;
};

// The boundary rule applied position by position with one rolling fingerprint over the
// whole input. `empty_tail`: whether a chunk ending exactly at the end leaves a final empty
// entry.
inline std::vector<uint64_t> ReferenceChunks(const std::string& data, const RefLimits& l, bool empty_tail) {
  rabin::Tables tables(l.w);
  rabin::Rolling fp(tables);
  std::vector<uint64_t> out;
  uint64_t n = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t in = static_cast<uint8_t>(data[i]);
    if (i >= l.w)
      fp.Roll(in, static_cast<uint8_t>(data[i - l.w]));
    else
      fp.Append(in);
    ++n;
    if ((n >= l.min && (fp.value() & l.mask) == l.mask) || n == l.max) {
      out.push_back(n);
      n = 0;
    }
  }
  if (n > 0 || empty_tail) out.push_back(n);
  return out;
}

}  // namespace vesk::test
