// The rolling Rabin fingerprint against its polynomial definition, and every search kernel
// against a plain scan.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/chunk/chunk_reference.h"
#include "vesk/chunk/rabin.h"

namespace vesk {
namespace {

using test::DefinitionFingerprint;
using test::PseudoRandomBytes;

// x^k mod P from the definition: the remainder of a single term.
uint64_t DefinitionPower(uint64_t k) {
  uint64_t r = 1;
  for (uint64_t i = 0; i < k; ++i) {
    r <<= 1;
    if (r >> 63) r ^= rabin::kPolynomial;
  }
  return r;
}

// t*m mod P for a byte t and m of degree below 63, term by term.
uint64_t DefinitionTimes(uint64_t t, uint64_t m) {
  uint64_t r = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (!((t >> bit) & 1)) continue;
    uint64_t term = m;
    for (int i = 0; i < bit; ++i) {
      term <<= 1;
      if (term >> 63) term ^= rabin::kPolynomial;
    }
    r ^= term;
  }
  return r;
}

TEST(RabinTest, TablesFollowTheirDefinitions) {
  for (uint64_t w : {1u, 2u, 48u, 64u, 1000u}) {
    rabin::Tables t(w);
    const uint64_t x63 = DefinitionPower(63);
    const uint64_t xw = DefinitionPower(8 * (w - 1));
    for (uint64_t b = 0; b < 256; ++b) {
      EXPECT_EQ(t.push()[b], DefinitionTimes(b, x63) ^ (b << 63)) << "w=" << w << " t=" << b;
      EXPECT_EQ(t.pop()[b], DefinitionTimes(b, xw)) << "w=" << w << " t=" << b;
    }
  }
}

TEST(RabinTest, FingerprintOfTheFirstWindowIsTheDefinition) {
  std::string data = PseudoRandomBytes(7, 200);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (uint64_t w : {1u, 5u, 64u, 200u}) {
    rabin::Tables t(w);
    rabin::Rolling fp(t);
    for (uint64_t i = 0; i < w; ++i) fp.Append(p[i]);
    EXPECT_EQ(fp.value(), DefinitionFingerprint(p, w)) << "w=" << w;
  }
}

// Rolling over a long input and comparing at random positions.
TEST(RabinTest, RollingAgreesWithTheDefinitionOnRandomWindows) {
  std::string data = PseudoRandomBytes(99, 1 << 16);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::mt19937_64 rng(5);
  for (uint64_t w : {1u, 3u, 16u, 48u, 64u, 257u}) {
    rabin::Tables t(w);
    rabin::Rolling fp(t);
    for (size_t i = 0; i < data.size(); ++i) {
      if (i >= w)
        fp.Roll(p[i], p[i - w]);
      else
        fp.Append(p[i]);
      if (i + 1 >= w && rng() % 97 == 0) {
        ASSERT_EQ(fp.value(), DefinitionFingerprint(p + i + 1 - w, w)) << "w=" << w << " end=" << i + 1;
      }
      ASSERT_LT(fp.value(), uint64_t{1} << 63);
    }
  }
}

// The first matching position by rolling one fingerprint, as a check for the kernels.
size_t PlainFirst(const rabin::Tables& t, uint64_t mask, const uint8_t* end, size_t count) {
  // Signed indexes: the window starts before `end`.
  const ptrdiff_t w = static_cast<ptrdiff_t>(t.window());
  rabin::Rolling fp(t);
  for (ptrdiff_t k = 0; k < w; ++k) fp.Append(end[k - w]);
  for (ptrdiff_t i = 0; i < static_cast<ptrdiff_t>(count); ++i) {
    if (i > 0) fp.Roll(end[i - 1], end[i - 1 - w]);
    if ((fp.value() & mask) == mask) return i;
  }
  return count;
}

// Stretches of many lengths (below, at and across the lane thresholds and rounds), masks
// from "every position" to "none", windows short and long.
TEST(RabinTest, EveryKernelFindsTheSameFirstMatch) {
  std::string data = PseudoRandomBytes(3, 1 << 20);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::mt19937_64 rng(11);
  std::vector<rabin::Kernel> kernels;
  for (auto k : {rabin::Kernel::Plain, rabin::Kernel::Lanes, rabin::Kernel::Avx512})
    if (rabin::KernelAvailable(k)) kernels.push_back(k);
  for (uint64_t w : {1u, 7u, 16u, 64u, 300u}) {
    rabin::Tables t(w);
    for (uint64_t mask : {0ULL, 1ULL, 0x3FULL, 0xFFFULL, 0x3FFFFULL, (1ULL << 62) - 1}) {
      for (int trial = 0; trial < 40; ++trial) {
        size_t start = w + rng() % 4096;
        size_t count;
        switch (trial % 4) {
          case 0:
            count = 1 + rng() % 300;
            break;
          case 1:
            count = 1 + rng() % 20000;
            break;
          case 2:
            count = 16 * 8192 + rng() % 3;
            break;
          default:
            count = 1 + rng() % (data.size() - start - 1);
            break;
        }
        const size_t want = PlainFirst(t, mask, p + start, count);
        for (auto k : kernels) {
          ASSERT_EQ(rabin::FindFirst(t, mask, p + start, count, k), want)
              << rabin::KernelName(k) << " w=" << w << " mask=" << mask << " start=" << start << " count=" << count;
        }
      }
    }
  }
}

// A match in a late lane must not hide an earlier one in a lower lane, nor the reverse.
TEST(RabinTest, LowestLaneWinsWhenSeveralLanesMatch) {
  const uint64_t w = 16;
  rabin::Tables t(w);
  std::string data = PseudoRandomBytes(21, 1 << 20);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + w;
  const size_t count = data.size() - w - 1;
  // Masks matched once in 16K to 64K positions: the first lane (8 KiB) often has no match
  // while later lanes of the same round have one or several.
  for (uint64_t mask : {0x3FFFULL, 0x7FFFULL, 0xFFFFULL}) {
    size_t from = 0;
    for (int n = 0; n < 50 && from < count; ++n) {
      const size_t want = PlainFirst(t, mask, p + from, count - from);
      for (auto k : {rabin::Kernel::Lanes, rabin::Kernel::Avx512}) {
        if (!rabin::KernelAvailable(k)) continue;
        ASSERT_EQ(rabin::FindFirst(t, mask, p + from, count - from, k), want)
            << rabin::KernelName(k) << " mask=" << mask << " from=" << from;
      }
      from += want + 1;
    }
  }
}

}  // namespace
}  // namespace vesk
