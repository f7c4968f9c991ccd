// The ShadowQUIC server: QUIC on each UDP address, whose handshake knows its users by JLS and takes
// everyone else to the JLS upstream, the real QUIC site that it stands in front of.
#pragma once

#include "core/Corvane/listener/frame/options.h"

namespace kestrune::listener {

struct ShadowQuicJLSUpstream {
  std::string addr;  // host:port
  std::string sni;
  std::string proxy;        // reached by the rules when empty
  uint64_t rate_limit = 0;  // bits per second each way; 0 is none
  bool quic_version_probe = false;

  static void Describe(FieldTable<ShadowQuicJLSUpstream>& field);
};

struct ShadowQuicOption : BaseOption {
  std::optional<std::vector<JLSUser>> users;
  ShadowQuicJLSUpstream jls_upstream;
  std::vector<std::string> alpn = {"h3"};
  std::vector<std::string> quic_versions;
  bool zero_rtt = true;
  std::string congestion_controller = "bbr";
  std::string up;
  std::string down;
  bool ignore_client_bandwidth = false;
  int64_t max_idle_time = 30000;  // milliseconds
  int64_t max_datagram_frame_size = 1400;
  int64_t recv_window_conn = 0;
  int64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  int cwnd = 0;
  std::string bbr_profile;
  bridge::MuxOption mux_option;

  static void Describe(FieldTable<ShadowQuicOption>& field);
};

Result<InboundListenerPtr> NewShadowQuic(const ShadowQuicOption& option);

}  // namespace kestrune::listener
