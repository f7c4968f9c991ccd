#include "platform/windows_text/owner_rows.h"

namespace kestrune::platform {

std::optional<uint32_t> FindOwnerRow(const std::vector<OwnerRow>& rows, const SocketQuery& query,
                                     bool own_source) {
  const IpAddr local = query.local.addr.Unmap().WithZone({});
  std::optional<uint32_t> on_any;
  for (const OwnerRow& row : rows) {
    if (row.local.port != query.local.port) continue;
    const bool same_address = row.local.addr.WithZone({}) == local;
    if (query.udp) {
      if (same_address) return row.pid;
      if (own_source && row.local.addr.IsUnspecified() && !on_any) on_any = row.pid;
      continue;
    }
    const bool same_peer = !query.peer.IsValid() || row.remote.Unmap() == query.peer.Unmap();
    if (same_address && row.established && same_peer) return row.pid;
  }
  return on_any;
}

}  // namespace kestrune::platform
