#include "vesk/platform/netif.h"

namespace vesk::platform {

std::string HardwareAddrString(const std::vector<uint8_t>& addr) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[addr[i] >> 4]);
    out.push_back(kHex[addr[i] & 0xF]);
  }
  return out;
}

}  // namespace vesk::platform
