// The TUIC adapter: streams and datagrams over QUIC connections to a TUIC server, version 4 when a
// token is given and version 5 otherwise.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/adapter/outbound/tls_options.h"

namespace kestrune::outbound {

struct TuicOption : ServerOption {
  std::string token;
  std::string uuid;
  std::string password;
  std::string ip;
  int64_t heartbeat_interval = 0;  // milliseconds
  std::optional<std::vector<std::string>> alpn;
  bool reduce_rtt = false;
  int64_t request_timeout = 0;  // milliseconds
  std::string udp_relay_mode;
  std::string congestion_controller;
  bool disable_sni = false;
  int64_t max_udp_relay_packet_size = 0;
  bool fast_open = false;
  int64_t max_open_streams = 0;
  int cwnd = 0;
  std::string bbr_profile;
  CertificateOptions certificates;
  int64_t recv_window_conn = 0;
  int64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  int64_t max_datagram_frame_size = 0;
  std::string sni;
  ECHOptions ech_opts;
  bool udp_over_stream = false;
  int udp_over_stream_version = 0;

  static void Describe(FieldTable<TuicOption>& field);
};

Result<BasePtr> NewTuic(TuicOption option);

}  // namespace kestrune::outbound
