// MD5 (RFC 1321) block routines for one state and for two states fed the same blocks.
#include "vesk/store/md5_pair.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/platform/cpu.h"
#include "vesk/store/md5.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Says only that the vector routine can be compiled here. Whether this processor can run it is
// asked at run time, in AvailableKernels.
#define VESK_MD5_AVX512 1
#endif

namespace vesk {

namespace {

// The 64 steps: round function, the four state words in their rotating roles, message word,
// additive constant, rotation.
#define MD5_ROUNDS(STEP)                   \
  STEP(F, a, b, c, d, 0, 0xd76aa478u, 7)   \
  STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12)  \
  STEP(F, c, d, a, b, 2, 0x242070dbu, 17)  \
  STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22)  \
  STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7)   \
  STEP(F, d, a, b, c, 5, 0x4787c62au, 12)  \
  STEP(F, c, d, a, b, 6, 0xa8304613u, 17)  \
  STEP(F, b, c, d, a, 7, 0xfd469501u, 22)  \
  STEP(F, a, b, c, d, 8, 0x698098d8u, 7)   \
  STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12)  \
  STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17) \
  STEP(F, b, c, d, a, 11, 0x895cd7beu, 22) \
  STEP(F, a, b, c, d, 12, 0x6b901122u, 7)  \
  STEP(F, d, a, b, c, 13, 0xfd987193u, 12) \
  STEP(F, c, d, a, b, 14, 0xa679438eu, 17) \
  STEP(F, b, c, d, a, 15, 0x49b40821u, 22) \
  STEP(G, a, b, c, d, 1, 0xf61e2562u, 5)   \
  STEP(G, d, a, b, c, 6, 0xc040b340u, 9)   \
  STEP(G, c, d, a, b, 11, 0x265e5a51u, 14) \
  STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20)  \
  STEP(G, a, b, c, d, 5, 0xd62f105du, 5)   \
  STEP(G, d, a, b, c, 10, 0x02441453u, 9)  \
  STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14) \
  STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20)  \
  STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5)   \
  STEP(G, d, a, b, c, 14, 0xc33707d6u, 9)  \
  STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14)  \
  STEP(G, b, c, d, a, 8, 0x455a14edu, 20)  \
  STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5)  \
  STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9)   \
  STEP(G, c, d, a, b, 7, 0x676f02d9u, 14)  \
  STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20) \
  STEP(H, a, b, c, d, 5, 0xfffa3942u, 4)   \
  STEP(H, d, a, b, c, 8, 0x8771f681u, 11)  \
  STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16) \
  STEP(H, b, c, d, a, 14, 0xfde5380cu, 23) \
  STEP(H, a, b, c, d, 1, 0xa4beea44u, 4)   \
  STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11)  \
  STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16)  \
  STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23) \
  STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4)  \
  STEP(H, d, a, b, c, 0, 0xeaa127fau, 11)  \
  STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16)  \
  STEP(H, b, c, d, a, 6, 0x04881d05u, 23)  \
  STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4)   \
  STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11) \
  STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16) \
  STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23)  \
  STEP(I, a, b, c, d, 0, 0xf4292244u, 6)   \
  STEP(I, d, a, b, c, 7, 0x432aff97u, 10)  \
  STEP(I, c, d, a, b, 14, 0xab9423a7u, 15) \
  STEP(I, b, c, d, a, 5, 0xfc93a039u, 21)  \
  STEP(I, a, b, c, d, 12, 0x655b59c3u, 6)  \
  STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10)  \
  STEP(I, c, d, a, b, 10, 0xffeff47du, 15) \
  STEP(I, b, c, d, a, 1, 0x85845dd1u, 21)  \
  STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6)   \
  STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10) \
  STEP(I, c, d, a, b, 6, 0xa3014314u, 15)  \
  STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21) \
  STEP(I, a, b, c, d, 4, 0xf7537e82u, 6)   \
  STEP(I, d, a, b, c, 11, 0xbd3af235u, 10) \
  STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15)  \
  STEP(I, b, c, d, a, 9, 0xeb86d391u, 21)

// Selects bit by bit: y where x is 1, z where x is 0. The xor form needs three operations instead
// of the four of (x & y) | (~x & z).
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same selection with z as the selector: x where z is 1, y where z is 0.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// The argument x is evaluated twice and must be an unsigned 32-bit value. A rotation of 0 would
// shift by 32, which is undefined; the step table uses 4 to 23.
#define MD5_ROTL(x, s) (((x) << (s)) | ((x) >> (32 - (s))))

// MD5 reads its message words little-endian: bytes 01 02 03 04 are the word 0x04030201. Reads 64
// bytes from p, which needs no alignment because the bytes are copied or combined one at a time.
inline void LoadWords(const unsigned char* p, uint32_t x[16]) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(x, p, 64);
  return;
#endif
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
           static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
  }
}

// Advances h over `blocks` whole blocks, reading blocks * 64 bytes; zero blocks leave h as it was.
// It knows nothing of Md5State::length, which the caller must advance.
void CompressOne(uint32_t h[4], const unsigned char* p, size_t blocks) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  uint32_t x[16];
  for (; blocks > 0; --blocks, p += 64) {
    LoadWords(p, x);
    // The state before the block is added back after the 64 steps; without that sum the result is
    // not MD5.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
// The table rotates the names rather than the values: its second row passes d in the place of a,
// so no word is moved between steps. After 64 steps, a multiple of four, each name holds its own
// word again and can be added to its saved value.
#define STEP1(f, a, b, c, d, k, t, s) \
  a += MD5_##f(b, c, d) + x[k] + (t); \
  a = MD5_ROTL(a, s) + b;
    MD5_ROUNDS(STEP1)
#undef STEP1
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  h[0] = a;
  h[1] = b;
  h[2] = c;
  h[3] = d;
}

// Both states advance through the same blocks; their independent steps interleave.
void CompressTwoScalar(uint32_t h1[4], uint32_t h2[4], const unsigned char* p, size_t blocks) {
  uint32_t a1 = h1[0], b1 = h1[1], c1 = h1[2], d1 = h1[3];
  uint32_t a2 = h2[0], b2 = h2[1], c2 = h2[2], d2 = h2[3];
  uint32_t x[16];
  for (; blocks > 0; --blocks, p += 64) {
    LoadWords(p, x);
    const uint32_t sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
    const uint32_t sa2 = a2, sb2 = b2, sc2 = c2, sd2 = d2;
// The sum of message word and constant is the same for both states, so it is computed once. The
// suffixes 1 and 2 are pasted onto the names the table passes, and the two states share nothing
// but m.
#define STEP2(f, a, b, c, d, k, t, s)      \
  {                                        \
    const uint32_t m = x[k] + (t);         \
    a##1 += MD5_##f(b##1, c##1, d##1) + m; \
    a##2 += MD5_##f(b##2, c##2, d##2) + m; \
    a##1 = MD5_ROTL(a##1, s) + b##1;       \
    a##2 = MD5_ROTL(a##2, s) + b##2;       \
  }
    MD5_ROUNDS(STEP2)
#undef STEP2
    a1 += sa1;
    b1 += sb1;
    c1 += sc1;
    d1 += sd1;
    a2 += sa2;
    b2 += sb2;
    c2 += sc2;
    d2 += sd2;
  }
  h1[0] = a1;
  h1[1] = b1;
  h1[2] = c1;
  h1[3] = d1;
  h2[0] = a2;
  h2[1] = b2;
  h2[2] = c2;
  h2[3] = d2;
}

#ifdef VESK_MD5_AVX512
// The two states in lanes 0 and 1 of 128-bit vectors: one three-input logic instruction per
// round function and one rotate instruction shorten the dependent chain of every step.
__attribute__((target("avx512f,avx512vl"))) void CompressTwoAvx512(uint32_t h1[4], uint32_t h2[4],
                                                                   const unsigned char* p, size_t blocks) {
  // _mm_set_epi32 takes the highest lane first, so h1 lands in lane 0 and h2 in lane 1. Lanes 2
  // and 3 are computed along but not read back.
  __m128i va = _mm_set_epi32(0, 0, static_cast<int>(h2[0]), static_cast<int>(h1[0]));
  __m128i vb = _mm_set_epi32(0, 0, static_cast<int>(h2[1]), static_cast<int>(h1[1]));
  __m128i vc = _mm_set_epi32(0, 0, static_cast<int>(h2[2]), static_cast<int>(h1[2]));
  __m128i vd = _mm_set_epi32(0, 0, static_cast<int>(h2[3]), static_cast<int>(h1[3]));
  uint32_t x[16];
// The constant is a truth table indexed by the bits x, y, z, with x the highest. For 0xCA, x = 1
// picks the upper half 1100, which is y, and x = 0 the lower half 1010, which is z. The tables
// must agree with the scalar macros above, since both routines have to give the same digest.
#define MD5V_F(x, y, z) _mm_ternarylogic_epi32(x, y, z, 0xCA)
#define MD5V_G(x, y, z) _mm_ternarylogic_epi32(x, y, z, 0xE4)
#define MD5V_H(x, y, z) _mm_ternarylogic_epi32(x, y, z, 0x96)
#define MD5V_I(x, y, z) _mm_ternarylogic_epi32(x, y, z, 0x39)
  for (; blocks > 0; --blocks, p += 64) {
    LoadWords(p, x);
    const __m128i sa = va, sb = vb, sc = vc, sd = vd;
// The message word and constant are added first because that sum does not need the previous step's
// result, which arrives in v##b. The scalar addition wraps as unsigned, then goes to every lane.
#define STEPV(f, a, b, c, d, k, t, s)                                       \
  v##a = _mm_add_epi32(v##a, _mm_set1_epi32(static_cast<int>(x[k] + (t)))); \
  v##a = _mm_add_epi32(v##a, MD5V_##f(v##b, v##c, v##d));                   \
  v##a = _mm_add_epi32(_mm_rol_epi32(v##a, s), v##b);
    MD5_ROUNDS(STEPV)
#undef STEPV
    va = _mm_add_epi32(va, sa);
    vb = _mm_add_epi32(vb, sb);
    vc = _mm_add_epi32(vc, sc);
    vd = _mm_add_epi32(vd, sd);
  }
  // The lanes read here must match the order in which the vectors were filled: 0 for h1, 1 for h2.
  h1[0] = static_cast<uint32_t>(_mm_extract_epi32(va, 0));
  h1[1] = static_cast<uint32_t>(_mm_extract_epi32(vb, 0));
  h1[2] = static_cast<uint32_t>(_mm_extract_epi32(vc, 0));
  h1[3] = static_cast<uint32_t>(_mm_extract_epi32(vd, 0));
  h2[0] = static_cast<uint32_t>(_mm_extract_epi32(va, 1));
  h2[1] = static_cast<uint32_t>(_mm_extract_epi32(vb, 1));
  h2[2] = static_cast<uint32_t>(_mm_extract_epi32(vc, 1));
  h2[3] = static_cast<uint32_t>(_mm_extract_epi32(vd, 1));
}
#endif

using CompressTwoFn = void (*)(uint32_t*, uint32_t*, const unsigned char*, size_t);

// The name points to a string literal, so a Kernel can be copied freely and outlive the vector it
// came from.
struct Kernel {
  CompressTwoFn fn;
  const char* name;
};

// The routines this processor can run, the portable one first.
std::vector<Kernel> AvailableKernels() {
  // Being there unconditionally, this entry lets callers use front() without an emptiness check.
  std::vector<Kernel> out = {{CompressTwoScalar, "scalar"}};
#ifdef VESK_MD5_AVX512
  // Both features are needed: the routine is compiled for both, and its 128-bit forms of these
  // instructions belong to AVX512VL. Without the check an older processor would stop on an illegal
  // instruction.
  if (platform::CpuHasAvx512F() && platform::CpuHasAvx512VL()) {
    out.push_back({CompressTwoAvx512, "avx512vl"});
  }
#endif
  return out;
}

// Whether the vector routine pays depends on the processor (some run 512-bit instructions at
// half rate): each candidate hashes a small buffer a few times, and the fastest one serves.
Kernel ChooseKernel() {
  const std::vector<Kernel> kernels = AvailableKernels();
  // With a single candidate there is nothing to compare, so the timing is skipped.
  if (kernels.size() == 1) return kernels.front();
  constexpr size_t kBlocks = 512;  // 32 KiB
  std::vector<unsigned char> data(kBlocks * 64, 0x5a);
  Kernel best = kernels.front();
  double best_time = 0;
  for (const Kernel& k : kernels) {
    double fastest = 0;
    for (int round = 0; round < 5; ++round) {
      uint32_t h1[4] = {1, 2, 3, 4}, h2[4] = {5, 6, 7, 8};
      auto start = std::chrono::steady_clock::now();
      k.fn(h1, h2, data.data(), kBlocks);
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Keeps the work from being dropped as unused.
      data[0] = static_cast<unsigned char>(data[0] + (h1[0] ^ h2[0]));
      // The shortest of five runs counts, as it is the one least disturbed by cold caches or by
      // other threads.
      if (round == 0 || t < fastest) fastest = t;
    }
    // Zero marks that no candidate has been timed yet. The strict comparison keeps the earlier
    // routine when two timings are equal.
    if (best_time == 0 || fastest < best_time) {
      best = k;
      best_time = fastest;
    }
  }
  return best;
}

// Guards g_forced, which points into the static vector of Md5PairUseKernelForTest.
std::mutex g_forced_mu;
const Kernel* g_forced = nullptr;  // under g_forced_mu; tests only
// Lets TwoKernel skip the mutex in the normal case, when no routine is forced.
std::atomic<bool> g_has_forced{false};

// The static is initialised once even if several threads arrive together, and the first caller
// pays for the timing, forced routine or not. The flag can be read relaxed because it is only a
// hint: the pointer itself is read under the mutex. The Kernel is returned by value, so no lock is
// held while hashing.
Kernel TwoKernel() {
  static const Kernel kernel = ChooseKernel();
  if (g_has_forced.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_forced_mu);
    if (g_forced) return *g_forced;
  }
  return kernel;
}

}  // namespace

// Buffers input until a block is full and compresses whole blocks straight from the caller's
// memory. Between calls block holds the last length % 64 bytes. Example: with length 60, ten more
// bytes give take = 4, which completes and compresses the block; the other 6 are kept and length
// is 70.
void Md5State::Update(const unsigned char* data, size_t size) {
  // Must be read before length grows, as it is the fill of the block left by earlier calls.
  size_t have = static_cast<size_t>(length % 64);
  length += size;
  if (have > 0) {
    size_t take = std::min(size, 64 - have);
    std::memcpy(block + have, data, take);
    data += take;
    size -= take;
    // Still not a full block: the bytes are kept and nothing is compressed.
    if (have + take < 64) return;
    CompressOne(h, block, 1);
  }
  size_t blocks = size / 64;
  if (blocks > 0) {
    CompressOne(h, data, blocks);
    data += blocks * 64;
    size -= blocks * 64;
  }
  // The block is empty at this point, so the remainder of fewer than 64 bytes goes to its start.
  if (size > 0) std::memcpy(block, data, size);
}

// Pads and finishes a copy, so the digest can be asked for at any point and the stream can go on
// afterwards.
std::string Md5State::HexDigest() const {
  Md5State s = *this;
  // Taken from the unpadded stream; the updates below lengthen only the copy. The product wraps
  // modulo 2^64, as MD5 defines its length field.
  const uint64_t bits = length * 8;
  unsigned char pad[72] = {0x80};
  size_t have = static_cast<size_t>(length % 64);
  // Fills up to 56 bytes modulo 64, leaving 8 for the length, with at least the 0x80 byte. With
  // have = 3 it is 53; with have = 60 it is 60, ending at 120 in a second block. The largest value
  // is 64, at have = 56, which fits in pad.
  size_t pad_len = have < 56 ? 56 - have : 120 - have;
  s.Update(pad, pad_len);
  unsigned char len_bytes[8];
  for (int i = 0; i < 8; ++i) len_bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  s.Update(len_bytes, 8);
  unsigned char digest[16];
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<unsigned char>(s.h[i] >> (8 * k));
  }
  return HexEncode(digest, 16);
}

// While both states are in phase, a call takes at most three rounds: fill the shared partial
// block, run the whole blocks through the pair routine, store the rest.
void Md5Pair::Update(const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const size_t k1 = static_cast<size_t>(first_.length % 64);
    const size_t k2 = static_cast<size_t>(second_.length % 64);
    // Both lengths grow equally, so a difference in phase lasts until the next RestartSecond. A
    // restart after 100 bytes leaves the phases at 36 and 0, and the whole input goes through the
    // two single updates.
    if (k1 != k2) {  // different block phases: no block is common to both
      first_.Update(p, size);
      second_.Update(p, size);
      return;
    }
    if (k1 != 0) {  // complete the partial blocks first
      const size_t take = std::min(size, 64 - k1);
      first_.Update(p, take);
      second_.Update(p, take);
      p += take;
      size -= take;
      continue;
    }
    const size_t blocks = size / 64;
    if (blocks == 0) {
      first_.Update(p, size);
      second_.Update(p, size);
      return;
    }
    // The routine changes only the h words, and both partial blocks are empty here. The lengths
    // must therefore be advanced by hand, or HexDigest would append a wrong bit count.
    TwoKernel().fn(first_.h, second_.h, p, blocks);
    first_.length += blocks * 64;
    second_.length += blocks * 64;
    p += blocks * 64;
    size -= blocks * 64;
  }
}

const char* Md5PairKernel() { return TwoKernel().name; }

std::vector<std::string> Md5PairKernels() {
  std::vector<std::string> out;
  for (const Kernel& k : AvailableKernels()) out.push_back(k.name);
  return out;
}

void Md5PairUseKernelForTest(const std::string& name) {
  // Static, because g_forced keeps pointing into this vector after the call returns.
  static const std::vector<Kernel> kernels = AvailableKernels();
  std::lock_guard<std::mutex> lock(g_forced_mu);
  // Cleared first, so a name that matches nothing leaves the timed choice in force.
  g_forced = nullptr;
  for (const Kernel& k : kernels) {
    if (name == k.name) g_forced = &k;
  }
  g_has_forced.store(g_forced != nullptr);
}

}  // namespace vesk
