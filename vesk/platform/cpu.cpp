// The processor's features through CPUID and XGETBV (no runtime library helper: the macOS
// toolchain's has none).
#include "vesk/platform/cpu.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define VESK_CPUID 1
#endif

namespace vesk::platform {

namespace {

struct Avx512 {
  bool f = false;
  bool vl = false;
};

Avx512 ReadAvx512() {
  Avx512 out;
#if defined(VESK_CPUID)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return out;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_AVX512F)) return out;
  const bool vl = (b & bit_AVX512VL) != 0;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  constexpr unsigned kAvxState = 0x6;      // SSE and AVX registers
  constexpr unsigned kAvx512State = 0xe0;  // opmask registers, upper ZMM halves, ZMM16-31
#if defined(__APPLE__)
  // macOS starts saving the AVX-512 registers at a thread's first use of them: the state
  // shows in XCR0 only from then on.
  const bool saved = (lo & kAvxState) == kAvxState;
#else
  const bool saved = (lo & (kAvxState | kAvx512State)) == (kAvxState | kAvx512State);
#endif
  out.f = saved;
  out.vl = saved && vl;
#endif
  return out;
}

const Avx512& Features() {
  static const Avx512 features = ReadAvx512();
  return features;
}

}  // namespace

bool CpuHasAvx512F() { return Features().f; }

bool CpuHasAvx512VL() { return Features().vl; }

}  // namespace vesk::platform
