// The VMess server. It encrypts by itself, so it may listen without TLS.
#pragma once

#include "core/Corvane/listener/frame/options.h"
#include "core/Corvane/transport/mkcp/config.h"

namespace kestrune::listener {

struct VmessUser : vmess::User {
  static void Describe(FieldTable<VmessUser>& field);
};

// `mkcp-config`: zeros take the transport's defaults.
struct MkcpServerOption {
  bool enable = false;
  uint32_t mtu = 0;
  uint32_t tti = 0;
  uint32_t uplink_capacity = 0;
  uint32_t downlink_capacity = 0;
  bool congestion = false;
  uint32_t write_buffer = 0;
  uint32_t read_buffer = 0;
  std::string seed;
  std::string header;

  mkcp::Config Build() const {
    return {mtu,         tti,  uplink_capacity, downlink_capacity, congestion, write_buffer,
            read_buffer, seed, header};
  }
  static void Describe(FieldTable<MkcpServerOption>& field);
};

struct VmessOption : TransportOption {
  std::vector<VmessUser> users;
  TLSMirrorFront tlsmirror_config;
  MissingLayer mekya_config;
  MkcpServerOption mkcp_config;

  static void Describe(FieldTable<VmessOption>& field);
};

Result<InboundListenerPtr> NewVmess(const VmessOption& option);

// The link's password is the user's id.
Result<MultiAddrListenerPtr> OpenVmess(const ServerLink& link, Tunnel& tunnel);

}  // namespace kestrune::listener
