// The adapter of Hysteria's first version: one QUIC connection at the bandwidth the user declares,
// with optional packet obfuscation, a video-call disguise and port hopping.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/adapter/outbound/tls_options.h"

namespace kestrune::outbound {

struct HysteriaOption : BasicOption, CertificateOptions {
  std::string server;
  uint16_t port = 0;
  std::string ports;
  std::string protocol;
  std::string obfs_protocol;
  std::string up;
  int up_speed = 0;
  std::string down;
  int down_speed = 0;
  std::string auth;
  std::string auth_str;
  std::string obfs;
  std::string sni;
  ECHOptions ech_opts;
  std::vector<std::string> alpn;
  int recv_window_conn = 0;
  int recv_window = 0;
  bool disable_mtu_discovery = false;
  bool fast_open = false;
  int hop_interval = 0;

  // Bytes per second up and down.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
  static void Describe(FieldTable<HysteriaOption>& field);
};

Result<BasePtr> NewHysteria(const HysteriaOption& option);

}  // namespace kestrune::outbound
