// Network interfaces on macOS and FreeBSD: getifaddrs lists one link-level (AF_LINK) entry per
// interface, whose sockaddr_dl carries the interface index and its hardware address.
#include <ifaddrs.h>
#include <net/if_dl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vesk/base/format.h"
#include "vesk/platform/netif.h"

namespace vesk::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(Format("getifaddrs: %s", std::strerror(errno)));
  std::vector<NetInterface> out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_LINK) continue;
    const auto* dl = reinterpret_cast<const struct sockaddr_dl*>(a->ifa_addr);
    NetInterface ni;
    ni.index = dl->sdl_index;
    ni.name = a->ifa_name ? a->ifa_name : "";
    const auto* mac = reinterpret_cast<const unsigned char*>(LLADDR(dl));
    size_t len = dl->sdl_alen;
    // Loopback, tunnels and bridges without an address of their own report none, or zeros.
    if (std::any_of(mac, mac + len, [](unsigned char b) { return b != 0; })) ni.hardware_addr.assign(mac, mac + len);
    out.push_back(std::move(ni));
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace vesk::platform
