// The processor's features through CPUID and XGETBV (no runtime library helper: the macOS
// toolchain's has none).
#include "vesk/platform/cpu.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define VESK_CPUID 1
#endif

namespace vesk::platform {

bool CpuHasAvx512F() {
#if defined(VESK_CPUID)
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_AVX512F)) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    constexpr unsigned kAvxState = 0x6;      // SSE and AVX registers
    constexpr unsigned kAvx512State = 0xe0;  // opmask registers, upper ZMM halves, ZMM16-31
#if defined(__APPLE__)
    // macOS starts saving the AVX-512 registers at a thread's first use of them: the state
    // shows in XCR0 only from then on.
    return (lo & kAvxState) == kAvxState;
#else
    return (lo & (kAvxState | kAvx512State)) == (kAvxState | kAvx512State);
#endif
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace vesk::platform
