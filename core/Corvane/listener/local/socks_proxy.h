// The SOCKS side of one port: SOCKS4 and SOCKS5 clients, and the datagrams that they send to the
// UDP port of the same number. Any task may call it.
#pragma once

#include <map>
#include <mutex>

#include "core/Corvane/component/auth/auth.h"
#include "core/Corvane/listener/base/server.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune::listener {

class SocksProxy {
 public:
  // With `udp`, the port takes datagrams in too, and `udp_additions` are stamped on them in place
  // of the site's; without, no UDP association is granted.
  SocksProxy(Site site, auth::AuthStorePtr store, bool udp, inbound::Additions udp_additions);

  // Whether a client that starts with this byte speaks SOCKS.
  static bool Speaks(uint8_t first_byte);

  // Serves one client until it ends, and closes it.
  void HandleConn(uint8_t first_byte, const BufferedConnPtr& client,
                  const auth::Authenticator* authenticator);
  // Where a login is in force, only addresses that hold a UDP association are served.
  void HandlePacket(const PacketStreamPtr& socket, Packet packet);

  // For when the relay's socket closes: ends the connections that hold associations, and any
  // association asked for later.
  void Close();

 private:
  using Associations = std::multimap<IpAddr, StreamPtr>;

  Result<MetadataPtr> Negotiate(uint8_t version, const BufferedConnPtr& client,
                                const auth::Authenticator* authenticator);
  bool IsAssociated(const IpAddr& client) const;

  const Site site_;
  const auth::AuthStorePtr store_;
  const bool udp_;
  const inbound::Additions udp_additions_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  Associations associations_;
};

}  // namespace kestrune::listener
