// The Rabin fingerprint: the rolling value equals the polynomial computed directly, and every
// kernel of the boundary search finds the same first position.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vesk/chunk/rabin.h"

using namespace vesk;

namespace {

// (a * x^8 + b) mod P over GF(2), P of degree 63.
uint64_t ShiftIn(uint64_t h, uint8_t b) {
  for (int bit = 7; bit >= 0; --bit) {
    // Bit 62 is read before the shift: the shift moves it to x^63, where the mask drops it.
    bool top = (h >> 62) & 1;
    h = (h << 1) & ((uint64_t{1} << 63) - 1);
    h |= (b >> bit) & 1;
    // Modulo P, x^63 equals the lower 63 bits of the polynomial, so those replace the dropped bit
    // and h stays below 2^63.
    if (top) h ^= rabin::kPolynomial & ((uint64_t{1} << 63) - 1);
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint64_t window = in.ConsumeIntegralInRange<uint64_t>(1, 128);
  // A shift of 0 gives mask 0, a shift of 12 gives 4095.
  uint64_t mask = (uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 12)) - 1;
  std::string bytes = in.ConsumeRemainingBytesAsString();
  rabin::Tables tables(window);

  rabin::Rolling rolling(tables);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Until the window is full nothing leaves it. With window 3, byte 3 is the first to push one
    // out, byte 0.
    if (i < window)
      rolling.Append(static_cast<uint8_t>(bytes[i]));
    else
      rolling.Roll(static_cast<uint8_t>(bytes[i]), static_cast<uint8_t>(bytes[i - window]));
    if (i % 7 == 0 || i + 1 == bytes.size()) {
      uint64_t direct = 0;
      // With window 4, i = 6 covers bytes 3 to 6, while i = 2 starts at 0 because the window is
      // not yet full.
      size_t from = i + 1 >= window ? i + 1 - window : 0;
      for (size_t k = from; k <= i; ++k) direct = ShiftIn(direct, static_cast<uint8_t>(bytes[k]));
      FUZZ_CHECK(rolling.value() == direct);
    }
  }

  if (bytes.size() <= window) return 0;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(bytes.data()) + window;
  // Counts the window ends: 10 bytes with window 4 have 7, from offset 4 to offset 10.
  size_t count = bytes.size() - window + 1;
  size_t plain = rabin::FindFirst(tables, mask, end, count, rabin::Kernel::Plain);
  FUZZ_CHECK(plain <= count);
  for (rabin::Kernel k : {rabin::Kernel::Lanes, rabin::Kernel::Avx512}) {
    if (!rabin::KernelAvailable(k)) continue;
    FUZZ_CHECK(rabin::FindFirst(tables, mask, end, count, k) == plain);
  }
  return 0;
}
