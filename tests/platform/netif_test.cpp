/*
 * Compares the interface list with what Linux reports under /sys/class/net, and checks how
 * hardware addresses are written as text.
 */
#include "vesk/platform/netif.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vesk::platform {
namespace {

std::string SysValue(const std::string& iface, const char* file) {
  std::ifstream in("/sys/class/net/" + iface + "/" + file);
  std::string v;
  std::getline(in, v);
  return v;
}

TEST(NetInterfaces, AgreeWithSysfsInIndexOrder) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_FALSE(list.value().empty());
  // Starting from 0 with a strict comparison makes every index positive and rules out duplicates.
  int last = 0;
  bool saw_loopback = false;
  for (auto& ni : list.value()) {
    EXPECT_GT(ni.index, last) << ni.name;
    last = ni.index;
    EXPECT_EQ(std::to_string(ni.index), SysValue(ni.name, "ifindex")) << ni.name;
    std::string sys = SysValue(ni.name, "address");
    // Also true for an empty string, which SysValue returns when the file cannot be read.
    bool zero = sys.find_first_not_of("0:") == std::string::npos;
    if (ni.name == "lo") {
      saw_loopback = true;
      EXPECT_TRUE(ni.hardware_addr.empty());  // the loopback's all-zero address is no address
    } else if (!zero && (sys.size() == 17 || sys.size() == 23)) {
      // 17 characters are six bytes in hex with five colons, 23 are eight bytes with seven.
      EXPECT_EQ(HardwareAddrString(ni.hardware_addr), sys) << ni.name;
    }
  }
  EXPECT_TRUE(saw_loopback);
}

TEST(NetInterfaces, HardwareAddressText) {
  EXPECT_EQ(HardwareAddrString({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(HardwareAddrString({0xFF}), "ff");
  EXPECT_EQ(HardwareAddrString({}), "");
}

}  // namespace
}  // namespace vesk::platform
