// What a Hysteria 2 client and server make alike of their settings: the packet obfuscator and the
// QUIC settings, and the keys that a proxy and a server both take for them.
#pragma once

#include "base/record.h"
#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"
#include "core/wire/quic/config.h"

namespace kestrune::hysteria2 {

// Null for no `type`. "salamander" needs a password of 4 bytes or more; "gecko", which nothing
// here speaks, and any other type are refused.
Result<hysteria::ObfuscatorPtr> NewObfuscator(std::string_view type, std::string_view password);

// The receive windows in bytes; 0 takes Hysteria's own, 8 MiB a stream and 20 MiB in all.
struct Windows {
  uint64_t initial_stream = 0;
  uint64_t max_stream = 0;
  uint64_t initial_connection = 0;
  uint64_t max_connection = 0;
};
// What a server takes a client that gives no max_datagram_frame_size to accept. Clients that pass
// for a browser leave the parameter out, and expect datagrams all the same.
inline constexpr uint64_t kAssumedClientDatagramFrameSize = 1200;

// With datagrams, a 30-second idle time-out and a keep-alive every 10 seconds.
quic::Config NewQuicConfig(const Windows& windows);

struct TransportOption {
  std::string obfs;
  std::string obfs_password;
  int obfs_min_packet_size = 0;
  int obfs_max_packet_size = 0;
  int cwnd = 0;
  std::string bbr_profile;
  int udp_mtu = 0;  // 0 is 1197
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;

  Result<hysteria::ObfuscatorPtr> Obfuscator() const { return NewObfuscator(obfs, obfs_password); }
  // Refuses a window that QUIC cannot carry.
  Result<quic::Config> QuicConfig() const;
  size_t UdpMtu() const { return udp_mtu == 0 ? 1197 : static_cast<size_t>(udp_mtu); }

  static void Describe(FieldTable<TransportOption>& field);
};

}  // namespace kestrune::hysteria2
