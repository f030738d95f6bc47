/*
 * Formats a hardware address as text, one byte at a time; an empty address gives an empty string.
 */
#include "vesk/platform/netif.h"

#include "vesk/base/strings.h"

namespace vesk::platform {

std::string HardwareAddrString(const std::vector<uint8_t>& addr) {
  std::string out;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i) out.push_back(':');
    out += HexEncode(std::string_view(reinterpret_cast<const char*>(&addr[i]), 1));
  }
  return out;
}

}  // namespace vesk::platform
