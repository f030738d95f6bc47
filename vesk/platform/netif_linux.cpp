#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vesk/base/format.h"
#include "vesk/platform/netif.h"

namespace vesk::platform {
namespace {

#ifndef ARPHRD_IP6GRE
constexpr unsigned short ARPHRD_IP6GRE = 823;  // GRE over IPv6 (linux/if_arp.h)
#endif

// IP tunnels report their endpoint's IPv4 or IPv6 address in the link-layer address slot;
// that is not a hardware address.
bool TunnelEndpoint(unsigned short hatype, size_t len) {
  if (len == 4) return hatype == ARPHRD_TUNNEL || hatype == ARPHRD_IPGRE || hatype == ARPHRD_SIT;
  if (len == 16) return hatype == ARPHRD_TUNNEL6 || hatype == ARPHRD_IP6GRE;
  return false;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(Format("getifaddrs: %s", std::strerror(errno)));
  std::vector<NetInterface> out;
  // Link-layer (AF_PACKET) entries come first, one per interface, in the kernel's link order.
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface ni;
    ni.index = ll->sll_ifindex;
    ni.name = a->ifa_name ? a->ifa_name : "";
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; });
    if (nonzero && !TunnelEndpoint(ll->sll_hatype, len)) ni.hardware_addr.assign(ll->sll_addr, ll->sll_addr + len);
    out.push_back(std::move(ni));
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace vesk::platform
