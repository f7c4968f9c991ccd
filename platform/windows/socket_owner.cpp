// The IP helper lists every TCP connection and UDP socket with the process that owns it, which
// the table search of owner_rows.h reads.
#include "platform/socket_owner.h"

#include "platform/windows/socket_address.h"
// After the system headers.
#include <iphlpapi.h>

#include <memory>

#include "platform/own_address.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_text/owner_rows.h"

namespace kestrune::platform {
namespace {

template <typename Read>
Result<std::unique_ptr<std::byte[]>> ReadTable(Read read) {
  DWORD size = 64 * 1024;
  for (int tries = 0; tries < 4; ++tries) {
    auto table = std::make_unique<std::byte[]>(size);
    const DWORD code = read(table.get(), &size);
    if (code == NO_ERROR) return table;
    if (code != ERROR_INSUFFICIENT_BUFFER) return Fail(WindowsError(code));
  }
  return Fail(WindowsError(ERROR_INSUFFICIENT_BUFFER));
}

AddrPort Endpoint4(DWORD address, DWORD port) {
  return {IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&address), 4}),
          ntohs(static_cast<u_short>(port))};
}

AddrPort Endpoint6(const UCHAR* address, DWORD port) {
  return {IpAddr::FromBytes({address, 16}).Unmap(), ntohs(static_cast<u_short>(port))};
}

Result<std::vector<OwnerRow>> ReadRows(const SocketQuery& query) {
  std::vector<OwnerRow> rows;
  const bool ipv4 = query.local.addr.Unmap().Is4();
  // Sockets of both families show among the IPv6 ones.
  const std::vector<ULONG> families =
      ipv4 ? std::vector<ULONG>{AF_INET, AF_INET6} : std::vector<ULONG>{AF_INET6};
  for (const ULONG family : families) {
    const auto table = TRY(ReadTable([&](void* buffer, DWORD* size) {
      return query.udp ? GetExtendedUdpTable(buffer, size, FALSE, family, UDP_TABLE_OWNER_PID, 0)
                       : GetExtendedTcpTable(buffer, size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }));
    if (query.udp && family == AF_INET) {
      const auto* udp = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(table.get());
      for (DWORD i = 0; i < udp->dwNumEntries; ++i) {
        const auto& row = udp->table[i];
        rows.push_back({Endpoint4(row.dwLocalAddr, row.dwLocalPort), {}, false, row.dwOwningPid});
      }
    } else if (query.udp) {
      const auto* udp = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(table.get());
      for (DWORD i = 0; i < udp->dwNumEntries; ++i) {
        const auto& row = udp->table[i];
        rows.push_back({Endpoint6(row.ucLocalAddr, row.dwLocalPort), {}, false, row.dwOwningPid});
      }
    } else if (family == AF_INET) {
      const auto* tcp = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.get());
      for (DWORD i = 0; i < tcp->dwNumEntries; ++i) {
        const auto& row = tcp->table[i];
        rows.push_back({Endpoint4(row.dwLocalAddr, row.dwLocalPort),
                        Endpoint4(row.dwRemoteAddr, row.dwRemotePort),
                        row.dwState == MIB_TCP_STATE_ESTAB, row.dwOwningPid});
      }
    } else {
      const auto* tcp = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.get());
      for (DWORD i = 0; i < tcp->dwNumEntries; ++i) {
        const auto& row = tcp->table[i];
        rows.push_back({Endpoint6(row.ucLocalAddr, row.dwLocalPort),
                        Endpoint6(row.ucRemoteAddr, row.dwRemotePort),
                        row.dwState == MIB_TCP_STATE_ESTAB, row.dwOwningPid});
      }
    }
  }
  return rows;
}

std::string ProgramOf(DWORD pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t path[32768];
  DWORD size = std::size(path);
  const bool found = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  return found ? Narrow({path, size}) : std::string();
}

}  // namespace

// The tables cost the same whatever is asked, and are long on a machine of many connections: a
// quick search, which holds up a loop's thread, leaves them to a thorough one. Windows has no user
// ids: `uid` stays 0.
Result<SocketOwner> FindSocketOwner(const SocketQuery& query, SearchEffort effort) {
  if (effort == SearchEffort::kQuick) return SocketOwner();
  const std::vector<OwnerRow> rows = TRY(ReadRows(query));
  const std::optional<uint32_t> pid =
      FindOwnerRow(rows, query, query.udp && IsOwnAddress(query.local.addr));
  if (!pid) return Fail(kErrProcessNotFound);
  // Some tables give no owner at all, and the system's own process has no program to ask for.
  if (*pid == 0) return SocketOwner();
  if (std::optional<std::string> system = SystemProcessPath(*pid)) {
    return SocketOwner{0, std::move(*system), static_cast<int>(*pid)};
  }
  return SocketOwner{0, ProgramOf(*pid), static_cast<int>(*pid)};
}

void NoteSocketEnded(uint16_t) {}

size_t SocketOwnerDescriptors() { return 0; }

}  // namespace kestrune::platform
