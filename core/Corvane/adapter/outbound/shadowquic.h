// The ShadowQUIC adapter: streams and UDP associations over one QUIC connection whose handshake
// proves a JLS user to the server, and the server to us.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct ShadowQuicOption : ServerOption {
  std::string username;
  std::string password;
  std::string sni;
  std::optional<std::vector<std::string>> alpn;
  std::vector<std::string> quic_versions;
  bool udp_over_stream = false;
  bool zero_rtt = false;
  int64_t keep_alive_interval = 0;  // milliseconds
  std::string congestion_controller;
  std::string up;
  std::string down;
  int cwnd = 0;
  std::string bbr_profile;
  int64_t recv_window_conn = 0;
  int64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  int64_t max_datagram_frame_size = 0;
  int64_t max_open_streams = 0;

  static void Describe(FieldTable<ShadowQuicOption>& field);
};

Result<BasePtr> NewShadowQuic(ShadowQuicOption option);

}  // namespace kestrune::outbound
