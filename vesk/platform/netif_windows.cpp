// Network interfaces from GetIfTable2, in interface index order like the other systems.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "vesk/platform/windows_util.h"

#include <algorithm>

#include "vesk/platform/netif.h"

namespace vesk::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
  MIB_IF_TABLE2* table = nullptr;
  DWORD rc = ::GetIfTable2(&table);
  if (rc != NO_ERROR) return win::SystemError("GetIfTable2", rc);
  std::vector<NetInterface> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    // Filter drivers and other pieces of one adapter's stack are not interfaces of their own.
    if (!row.InterfaceAndOperStatusFlags.HardwareInterface && row.Type != IF_TYPE_SOFTWARE_LOOPBACK &&
        row.InterfaceAndOperStatusFlags.FilterInterface)
      continue;
    NetInterface ni;
    ni.index = static_cast<int>(row.InterfaceIndex);
    ni.name = win::Narrow(row.Alias, wcsnlen(row.Alias, IF_MAX_STRING_SIZE + 1));
    size_t len = std::min<size_t>(row.PhysicalAddressLength, IF_MAX_PHYS_ADDRESS_LENGTH);
    bool nonzero = std::any_of(row.PhysicalAddress, row.PhysicalAddress + len, [](UCHAR b) { return b != 0; });
    if (nonzero) ni.hardware_addr.assign(row.PhysicalAddress, row.PhysicalAddress + len);
    out.push_back(std::move(ni));
  }
  ::FreeMibTable(table);
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace vesk::platform
