// The Rabin fingerprint of a sliding window of bytes over GF(2) (polynomial P of degree 63)
// and the search for window positions whose fingerprint matches a boundary mask.
// Tables are immutable once built and may be shared by any threads; Rolling is a small value
// owned by one thread. Bytes are polynomials with bit 7 the coefficient of x^7; the
// fingerprint of bytes b1..bW (b1 oldest) is (b1*x^(8(W-1)) + ... + bW) mod P.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::rabin {

inline constexpr uint64_t kPolynomial = 0xBFE6B8A5BF378D83ULL;

// The two 256-entry tables of the rolling fingerprint for one window length, and the forms
// of them that the position search uses.
class Tables {
 public:
  // window >= 1.
  explicit Tables(uint64_t window);

  uint64_t window() const { return window_; }
  // push[t] = (t*x^63 mod P) XOR (t << 63): folds the byte shifted out at the top back in.
  const uint64_t* push() const { return push_; }
  // pop[t] = t*x^(8(W-1)) mod P: removes the oldest byte of a full window.
  const uint64_t* pop() const { return pop_; }

  // The search keeps the complement of the fingerprint (g = ~fp), so that a match is
  // (g & mask) == 0, and drops the old byte after appending the new one, which spares the
  // update one dependent step. gpush is indexed by g >> 55 (256..511);
  // drop[t] = t*x^(8W) mod P removes the byte that the append pushed out of the window.
  const uint64_t* gpush() const { return gpush_; }
  const uint64_t* drop() const { return drop_; }
  // gpush and drop split into nibbles for 16-entry register look-ups; push_lo carries the
  // constant that the complement form adds.
  const uint64_t* push_lo() const { return push_lo_; }
  const uint64_t* push_hi() const { return push_hi_; }
  const uint64_t* drop_lo() const { return drop_lo_; }
  const uint64_t* drop_hi() const { return drop_hi_; }

 private:
  uint64_t window_;
  uint64_t push_[256];
  uint64_t pop_[256];
  uint64_t gpush_[512];
  uint64_t drop_[256];
  alignas(64) uint64_t push_lo_[16];
  alignas(64) uint64_t push_hi_[16];
  alignas(64) uint64_t drop_lo_[16];
  alignas(64) uint64_t drop_hi_[16];
};

// One rolling fingerprint. It starts as the fingerprint of W zero bytes (0); after W appended
// bytes it is the fingerprint of those bytes; then Roll keeps it on the last W bytes.
class Rolling {
 public:
  explicit Rolling(const Tables& t) : t_(&t) {}
  void Append(uint8_t in) { h_ = ((h_ << 8) | in) ^ t_->push()[h_ >> 55]; }
  // Drops `out`, the oldest byte of the full window, then appends `in`.
  void Roll(uint8_t in, uint8_t out) {
    h_ ^= t_->pop()[out];
    Append(in);
  }
  uint64_t value() const { return h_; }

 private:
  const Tables* t_;
  uint64_t h_ = 0;
};

// Ways to run the position search; all give the same answer.
enum class Kernel {
  Plain,   // one rolling state
  Lanes,   // four interleaved rolling states over separate stretches
  Avx512,  // sixteen states in two 512-bit registers (x86-64 with AVX-512F only)
};
bool KernelAvailable(Kernel k);
// The fastest kernel this processor runs.
Kernel BestKernel();
const char* KernelName(Kernel k);

// The first i in [0, count) whose window, the W bytes ending just before end + i, has a
// fingerprint with every bit of `mask` set; count when there is none. Reads the bytes from
// end - W up to end + count - 2.
size_t FindFirst(const Tables& t, uint64_t mask, const uint8_t* end, size_t count, Kernel kernel = BestKernel());

}  // namespace vesk::rabin
