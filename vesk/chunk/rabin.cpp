// Rolling Rabin fingerprint tables and the search for boundary positions.
//
// The search is bound by the table look-up that every byte's update depends on. The
// fingerprint at a position depends only on the W bytes before it, so a stretch is split into
// lanes, each lane starts with a fingerprint computed afresh from its first window and rolls
// on independently, and the lanes run interleaved. The first match of the stretch is the
// first match of the lowest lane that has one.
#include "vesk/chunk/rabin.h"

#include "vesk/platform/cpu.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VESK_RABIN_X86 1
#if !defined(__clang__)
// GCC 12's AVX-512 headers trip -Wmaybe-uninitialized on their own undefined-value helpers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace vesk::rabin {

namespace {

// a * b mod P for a, b of degree below 63.
uint64_t MulMod(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 62; i >= 0; --i) {
    r <<= 1;
    if (r >> 63) r ^= kPolynomial;
    if ((b >> i) & 1) r ^= a;
  }
  return r;
}

// base^e mod P.
uint64_t PowMod(uint64_t base, uint64_t e) {
  uint64_t r = 1;
  while (e != 0) {
    if (e & 1) r = MulMod(r, base);
    base = MulMod(base, base);
    e >>= 1;
  }
  return r;
}

inline uint64_t Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One update of the complement form: append `in`, then drop `out`, the byte now one past
// the window.
inline uint64_t Step(const uint64_t* gpush, const uint64_t* pop, uint64_t g, uint8_t in, uint8_t out) {
  return ((g << 8) | in) ^ gpush[g >> 55] ^ pop[out];
}

// Complement-form fingerprints of the windows ending at ends[0], ends[stride], ...: n of them,
// computed afresh four at a time so that the chains overlap.
void FreshStates(const Tables& t, const uint8_t* end, size_t stride, int n, uint64_t* out) {
  const uint64_t* gp = t.gpush();
  const ptrdiff_t w = static_cast<ptrdiff_t>(t.window());
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const uint8_t* p0 = end + j * stride - w;
    const uint8_t* p1 = p0 + stride;
    const uint8_t* p2 = p1 + stride;
    const uint8_t* p3 = p2 + stride;
    uint64_t g0 = ~0ULL, g1 = ~0ULL, g2 = ~0ULL, g3 = ~0ULL;
    for (ptrdiff_t k = 0; k < w; ++k) {
      g0 = ((g0 << 8) | p0[k]) ^ gp[g0 >> 55];
      g1 = ((g1 << 8) | p1[k]) ^ gp[g1 >> 55];
      g2 = ((g2 << 8) | p2[k]) ^ gp[g2 >> 55];
      g3 = ((g3 << 8) | p3[k]) ^ gp[g3 >> 55];
    }
    out[j] = g0;
    out[j + 1] = g1;
    out[j + 2] = g2;
    out[j + 3] = g3;
  }
  for (; j < n; ++j) {
    const uint8_t* p = end + j * stride - w;
    uint64_t g = ~0ULL;
    for (ptrdiff_t k = 0; k < w; ++k) g = ((g << 8) | p[k]) ^ gp[g >> 55];
    out[j] = g;
  }
}

// Lane j starts with state g[j] at position base + j*len and checks the positions
// base + j*len + k for k = 1..len; first[j] receives the first matching k (0: none). Returns
// as soon as lane 0 matches. When no lane matched, g[] ends as each lane's last state.
template <int L>
void LanesScalar(const Tables& t, uint64_t mask, const uint8_t* base, size_t len, uint64_t* g, size_t* first) {
  const uint64_t* gp = t.gpush();
  const uint64_t* pop = t.drop();
  const ptrdiff_t w = static_cast<ptrdiff_t>(t.window());
  uint64_t s[L];
  for (int j = 0; j < L; ++j) s[j] = g[j];
  bool any = false;
  for (size_t k = 0; k < len; ++k) {
    const uint8_t* p = base + k;
#pragma GCC unroll 8
    for (int j = 0; j < L; ++j) {
      const uint8_t* q = p + j * len;
      s[j] = ((s[j] << 8) | q[0]) ^ gp[s[j] >> 55] ^ pop[q[-w]];
      if (__builtin_expect((s[j] & mask) == 0, 0)) {
        if (first[j] == 0) first[j] = k + 1;
        if (j == 0) return;
        any = true;
      }
    }
  }
  if (!any)
    for (int j = 0; j < L; ++j) g[j] = s[j];
}

#ifdef VESK_RABIN_X86

constexpr int kAvxLanes = 16;

#define VESK_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// Eight lanes' next eight bytes, lane j's at p + j*stride, one 64-bit word per lane.
VESK_AVX512 __m512i LoadLanes(const uint8_t* p, size_t stride) {
  return _mm512_set_epi64(static_cast<long long>(Load8(p + 7 * stride)), static_cast<long long>(Load8(p + 6 * stride)),
                          static_cast<long long>(Load8(p + 5 * stride)), static_cast<long long>(Load8(p + 4 * stride)),
                          static_cast<long long>(Load8(p + 3 * stride)), static_cast<long long>(Load8(p + 2 * stride)),
                          static_cast<long long>(Load8(p + stride)), static_cast<long long>(Load8(p)));
}

struct AvxTables {
  __m512i pl0, pl1, ph0, ph1, ql0, ql1, qh0, qh1;
};

// One update of eight complement-form states with byte k of the incoming and outgoing words:
// ((s << 8) | in) ^ push_lo[t & 15] ^ push_hi[t >> 4] ^ drop_lo[o & 15] ^ drop_hi[o >> 4], with
// t = the state's top byte. A permute uses only the low four bits of each index, so plain
// shifts select the nibbles. Ternary-logic 0x78 is a ^ (b & c), 0x96 a three-way XOR.
template <int K>
VESK_AVX512 __m512i Update8(const AvxTables& x, __m512i s, __m512i in, __m512i out, __m512i low8) {
  __m512i a = _mm512_permutex2var_epi64(x.pl0, _mm512_srli_epi64(s, 55), x.pl1);
  __m512i b = _mm512_permutex2var_epi64(x.ph0, _mm512_srli_epi64(s, 59), x.ph1);
  __m512i c = _mm512_permutex2var_epi64(x.ql0, _mm512_srli_epi64(out, 8 * K), x.ql1);
  __m512i d = _mm512_permutex2var_epi64(x.qh0, _mm512_srli_epi64(out, 8 * K + 4), x.qh1);
  __m512i y = _mm512_ternarylogic_epi64(_mm512_slli_epi64(s, 8), _mm512_srli_epi64(in, 8 * K), low8, 0x78);
  y = _mm512_ternarylogic_epi64(y, a, b, 0x96);
  return _mm512_ternarylogic_epi64(y, c, d, 0x96);
}

inline void RecordHits(uint32_t bits, int lane0, size_t pos, size_t* first) {
  while (bits != 0) {
    int j = __builtin_ctz(bits);
    bits &= bits - 1;
    if (first[lane0 + j] == 0) first[lane0 + j] = pos;
  }
}

// LanesScalar with sixteen lanes in two registers; len is a multiple of 8.
__attribute__((target("avx512f"))) void LanesAvx512(const Tables& t, uint64_t mask, const uint8_t* base, size_t len,
                                                    uint64_t* g, size_t* first) {
  AvxTables x;
  x.pl0 = _mm512_load_si512(t.push_lo());
  x.pl1 = _mm512_load_si512(t.push_lo() + 8);
  x.ph0 = _mm512_load_si512(t.push_hi());
  x.ph1 = _mm512_load_si512(t.push_hi() + 8);
  x.ql0 = _mm512_load_si512(t.drop_lo());
  x.ql1 = _mm512_load_si512(t.drop_lo() + 8);
  x.qh0 = _mm512_load_si512(t.drop_hi());
  x.qh1 = _mm512_load_si512(t.drop_hi() + 8);
  const __m512i vmask = _mm512_set1_epi64(static_cast<long long>(mask));
  const __m512i low8 = _mm512_set1_epi64(0xFF);
  const ptrdiff_t w = static_cast<ptrdiff_t>(t.window());
  __m512i s0 = _mm512_loadu_si512(g);
  __m512i s1 = _mm512_loadu_si512(g + 8);
  bool any = false;

  for (size_t blk = 0; blk < len; blk += 8) {
    const uint8_t* p = base + blk;
    const __m512i in0 = LoadLanes(p, len);
    const __m512i in1 = LoadLanes(p + 8 * len, len);
    const __m512i out0 = LoadLanes(p - w, len);
    const __m512i out1 = LoadLanes(p + 8 * len - w, len);
#define VESK_RABIN_AVX_STEP(k)                        \
  {                                                   \
    s0 = Update8<k>(x, s0, in0, out0, low8);          \
    s1 = Update8<k>(x, s1, in1, out1, low8);          \
    __mmask8 m0 = _mm512_testn_epi64_mask(s0, vmask); \
    __mmask8 m1 = _mm512_testn_epi64_mask(s1, vmask); \
    if (__builtin_expect((m0 | m1) != 0, 0)) {        \
      RecordHits(m0, 0, blk + (k) + 1, first);        \
      RecordHits(m1, 8, blk + (k) + 1, first);        \
      if (first[0] != 0) return;                      \
      any = true;                                     \
    }                                                 \
  }
    VESK_RABIN_AVX_STEP(0)
    VESK_RABIN_AVX_STEP(1)
    VESK_RABIN_AVX_STEP(2)
    VESK_RABIN_AVX_STEP(3)
    VESK_RABIN_AVX_STEP(4)
    VESK_RABIN_AVX_STEP(5)
    VESK_RABIN_AVX_STEP(6)
    VESK_RABIN_AVX_STEP(7)
#undef VESK_RABIN_AVX_STEP
  }
  if (!any) {
    _mm512_storeu_si512(g, s0);
    _mm512_storeu_si512(g + 8, s1);
  }
}

bool CpuHasAvx512() { return platform::CpuHasAvx512F(); }

#endif  // VESK_RABIN_X86

int LaneCount(Kernel k) {
  switch (k) {
    case Kernel::Lanes:
      return 4;
#ifdef VESK_RABIN_X86
    case Kernel::Avx512:
      return kAvxLanes;
#endif
    default:
      return 1;
  }
}

// Length of each lane for the next round over `rem` positions, 0 when the rest is better
// done by one rolling state. Every lane pays W steps to start, so lanes are kept at least 4W
// long; rounds stay short enough that the work after the first match of a chunk is small.
size_t LaneLength(int lanes, uint64_t window, size_t rem) {
  if (lanes == 1) return 0;
  const size_t min_len = std::max<size_t>(64, 4 * window);
  const size_t max_len = std::max<size_t>(8192, 16 * window);
  if (rem / lanes < min_len) return 0;
  size_t len = std::min(rem / lanes, max_len);
  return len & ~size_t{7};
}

}  // namespace

Tables::Tables(uint64_t window) : window_(window) {
  const uint64_t x63 = PowMod(2, 63);
  // x^(8(W-1)) as (x^8)^(W-1), which stays in range for any window length.
  const uint64_t xw = PowMod(256, window - 1);
  const uint64_t xw8 = MulMod(xw, 256);
  for (uint64_t t = 0; t < 256; ++t) {
    push_[t] = MulMod(t, x63) ^ (t << 63);
    pop_[t] = MulMod(t, xw);
    drop_[t] = MulMod(t, xw8);
  }
  for (int u = 0; u < 256; ++u) {
    gpush_[u] = 0;  // never used: the complement form always has its top bit set
    gpush_[256 + u] = push_[0xFF ^ u] ^ 0xFF;
  }
  const uint64_t c = push_[0xFF] ^ 0xFF;
  for (int i = 0; i < 16; ++i) {
    push_lo_[i] = push_[i] ^ c;
    push_hi_[i] = push_[i << 4];
    drop_lo_[i] = drop_[i];
    drop_hi_[i] = drop_[i << 4];
  }
}

bool KernelAvailable(Kernel k) {
  switch (k) {
    case Kernel::Plain:
    case Kernel::Lanes:
      return true;
    case Kernel::Avx512:
#ifdef VESK_RABIN_X86
      return CpuHasAvx512();
#else
      return false;
#endif
  }
  return false;
}

Kernel BestKernel() { return KernelAvailable(Kernel::Avx512) ? Kernel::Avx512 : Kernel::Lanes; }

const char* KernelName(Kernel k) {
  switch (k) {
    case Kernel::Plain:
      return "plain";
    case Kernel::Lanes:
      return "lanes";
    case Kernel::Avx512:
      return "avx512";
  }
  return "?";
}

size_t FindFirst(const Tables& t, uint64_t mask, const uint8_t* end, size_t count, Kernel kernel) {
  if (count == 0) return 0;
  if (!KernelAvailable(kernel)) kernel = Kernel::Plain;
  const uint64_t* gp = t.gpush();
  const uint64_t* pop = t.drop();
  const size_t w = t.window();
  const int lanes = LaneCount(kernel);

  uint64_t g;
  FreshStates(t, end, 0, 1, &g);
  if ((g & mask) == 0) return 0;
  size_t i = 0;  // positions up to i are checked; g is the state at i
  while (i + 1 < count) {
    const size_t len = LaneLength(lanes, w, count - 1 - i);
    if (len == 0) break;
    const uint8_t* base = end + i;
    uint64_t states[16];
    size_t first[16] = {};
    states[0] = g;
    FreshStates(t, base + len, len, lanes - 1, states + 1);
    switch (kernel) {
#ifdef VESK_RABIN_X86
      case Kernel::Avx512:
        LanesAvx512(t, mask, base, len, states, first);
        break;
#endif
      default:
        LanesScalar<4>(t, mask, base, len, states, first);
        break;
    }
    for (int j = 0; j < lanes; ++j)
      if (first[j] != 0) return i + j * len + first[j];
    g = states[lanes - 1];
    i += lanes * len;
  }
  for (size_t q = i + 1; q < count; ++q) {
    // The old byte may lie before `end` (up to w bytes): a signed index, so the pointer never wraps.
    g = Step(gp, pop, g, end[q - 1], end[static_cast<ptrdiff_t>(q) - 1 - static_cast<ptrdiff_t>(w)]);
    if ((g & mask) == 0) return q;
  }
  return count;
}

}  // namespace vesk::rabin
