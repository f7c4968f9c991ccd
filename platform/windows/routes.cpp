/*
 * Reads the system's routes of both families into a RoutingTable, and looks up an interface's MTU
 * by its alias. The routes name interfaces by the same alias that InterfaceMtu takes.
 */
#include "platform/routes.h"

#include "platform/windows/socket_address.h"
// After the system headers.
#include <iphlpapi.h>
#include <netioapi.h>

#include <map>

#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

// An interface whose alias can't be read gives an empty name, and its routes are still listed.
std::string AliasOf(const NET_LUID& luid) {
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) return {};
  return Narrow(alias);
}

}  // namespace

Result<RoutingTable> ReadRoutingTable() {
  MIB_IPFORWARD_TABLE2* rows = nullptr;
  if (const DWORD code = GetIpForwardTable2(AF_UNSPEC, &rows); code != NO_ERROR) {
    return Fail("read the routing table: {}", WindowsError(code));
  }
  RoutingTable table;
  // Many routes share an interface, so each alias is asked for once, by LUID; a failed lookup is
  // kept as well.
  std::map<uint64_t, std::string> aliases;
  for (ULONG i = 0; i < rows->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = rows->Table[i];
    const IpAddr destination =
        ToEndpoint(reinterpret_cast<const sockaddr&>(row.DestinationPrefix.Prefix)).addr;
    const IpAddr gateway = ToEndpoint(reinterpret_cast<const sockaddr&>(row.NextHop)).addr;
    if (!destination.IsValid()) continue;
    auto alias = aliases.find(row.InterfaceLuid.Value);
    if (alias == aliases.end()) {
      alias = aliases.emplace(row.InterfaceLuid.Value, AliasOf(row.InterfaceLuid)).first;
    }
    const int prefix = row.DestinationPrefix.PrefixLength;
    const bool via_gateway = gateway.IsValid() && !gateway.IsUnspecified();
    // The flags add up: a default route through a gateway gives 1 | 2 = 3, and an IPv4 route of
    // prefix 32 without one gives 1 | 4 = 5. An unspecified next hop means no gateway.
    table.routes.push_back(
        {destination.WithZone({}).ToString(), prefix,
         gateway.IsValid() ? gateway.WithZone({}).ToString()
                           : (destination.Is4() ? "0.0.0.0" : "::"),
         alias->second, 1u | (via_gateway ? 2u : 0u) | (prefix == destination.BitLen() ? 4u : 0u)});
  }
  FreeMibTable(rows);
  return table;
}

// Zero stands for an unknown interface or a failed query.
int InterfaceMtu(const std::string& name) {
  MIB_IF_ROW2 row{};
  if (ConvertInterfaceAliasToLuid(Wide(name).c_str(), &row.InterfaceLuid) != NO_ERROR ||
      GetIfEntry2(&row) != NO_ERROR) {
    return 0;
  }
  return static_cast<int>(row.Mtu);
}

}  // namespace kestrune::platform
