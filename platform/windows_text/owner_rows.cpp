#include "platform/windows_text/owner_rows.h"

namespace kestrune::platform {
namespace {

// The tables give no scope with a link-local address: each row has it in a field of its own.
AddrPort Unscoped(const AddrPort& end) { return {end.addr.Unmap().WithZone({}), end.port}; }

}  // namespace

std::optional<uint32_t> FindOwnerRow(const std::vector<OwnerRow>& rows, const SocketQuery& query,
                                     bool own_source) {
  const IpAddr local = Unscoped(query.local).addr;
  const AddrPort peer = Unscoped(query.peer);
  std::optional<uint32_t> on_any;
  for (const OwnerRow& row : rows) {
    if (row.local.port != query.local.port) continue;
    const bool same_address = Unscoped(row.local).addr == local;
    if (query.udp) {
      if (same_address) return row.pid;
      if (own_source && row.local.addr.IsUnspecified() && !on_any) on_any = row.pid;
      continue;
    }
    const bool same_peer = !query.peer.IsValid() || Unscoped(row.remote) == peer;
    if (same_address && row.established && same_peer) return row.pid;
  }
  return on_any;
}

std::optional<std::string> SystemProcessPath(uint32_t pid) {
  if (pid == 4) return ":System";
  return std::nullopt;
}

}  // namespace kestrune::platform
