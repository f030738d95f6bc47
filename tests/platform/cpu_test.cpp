#include "vesk/platform/cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vesk::platform {
namespace {

// The kernel lists a processor flag only when it also keeps the registers the flag needs.
bool KernelListsFlag(const std::string& flag) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;)
      if (w == flag) return true;
    return false;
  }
  return false;
}

TEST(Cpu, Avx512AsTheKernelSeesIt) {
  EXPECT_EQ(CpuHasAvx512F(), KernelListsFlag("avx512f"));
  EXPECT_EQ(CpuHasAvx512VL(), KernelListsFlag("avx512f") && KernelListsFlag("avx512vl"));
}

}  // namespace
}  // namespace vesk::platform
