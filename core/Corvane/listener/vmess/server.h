// The VMess server. It encrypts by itself, so it may listen without TLS.
#pragma once

#include "core/Corvane/listener/frame/options.h"
#include "core/Corvane/transport/mekya/config.h"
#include "core/Corvane/transport/mkcp/config.h"

namespace kestrune::listener {

struct VmessUser : vmess::User {
  static void Describe(FieldTable<VmessUser>& field);
};

struct MkcpServerOption : mkcp::Config {
  bool enable = false;

  static void Describe(FieldTable<MkcpServerOption>& field);
};

struct MekyaServerOption : mekya::Config {
  bool enable = false;

  static void Describe(FieldTable<MekyaServerOption>& field);
};

struct VmessOption : TransportOption {
  std::vector<VmessUser> users;
  TLSMirrorFront tlsmirror_config;
  MekyaServerOption mekya_config;
  MkcpServerOption mkcp_config;

  static void Describe(FieldTable<VmessOption>& field);
};

Result<InboundListenerPtr> NewVmess(const VmessOption& option);

// The link's password is the user's id.
Result<MultiAddrListenerPtr> OpenVmess(const ServerLink& link, Tunnel& tunnel);

}  // namespace kestrune::listener
