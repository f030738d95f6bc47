// Two MD5 digests over one byte stream in one pass: the whole stream ("first") and the part
// since the last RestartSecond() ("second"), as a segmented upload needs the object's digest
// and each segment's. While both digests sit at the same offset within a 64-byte block (a
// segment that starts on a multiple of 64 bytes) every block feeds both states in one
// interleaved compression, which costs little more than one digest: MD5 is bound by the
// latency of its dependent steps, not by the number of instructions. Otherwise the states
// are fed one after the other. Plain data: copying saves the running state. One thread per
// pair; the choice of block routine is process-wide and safe to make from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

struct Md5State {
  uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  uint64_t length = 0;  // bytes fed
  unsigned char block[64] = {};

  void Update(const unsigned char* data, size_t size);
  std::string HexDigest() const;
};

class Md5Pair {
 public:
  void Update(const void* data, size_t size);
  // The second digest starts again from empty input at the current position.
  void RestartSecond() { second_ = Md5State(); }
  std::string FirstHex() const { return first_.HexDigest(); }
  std::string SecondHex() const { return second_.HexDigest(); }

 private:
  Md5State first_;
  Md5State second_;
};

// Name of the block routine serving two states at once on this processor (for figures): the
// fastest of those it can run, timed once on first use.
const char* Md5PairKernel();
// Names of the block routines this processor can run; "scalar" (portable) always.
std::vector<std::string> Md5PairKernels();
// Tests only: every pair uses the routine of that name; an unknown name (such as "") gives the
// choice back.
void Md5PairUseKernelForTest(const std::string& name);

}  // namespace vesk
