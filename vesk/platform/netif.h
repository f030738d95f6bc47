// The machine's network interfaces as the operating system lists them. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/base/error.h"

namespace vesk::platform {

struct NetInterface {
  int index = 0;
  std::string name;
  // Empty when the interface has none (loopback, tunnels carrying an IP address there).
  std::vector<uint8_t> hardware_addr;
};

// Every interface, in the system's order (by interface index on Linux).
[[nodiscard]] Result<std::vector<NetInterface>> ListInterfaces();

// "00:1a:2b:3c:4d:5e": each byte as two lower-case hex digits, joined by colons.
std::string HardwareAddrString(const std::vector<uint8_t>& addr);

}  // namespace vesk::platform
