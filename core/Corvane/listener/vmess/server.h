// The VMess server. It encrypts by itself, so it may listen without TLS.
#pragma once

#include "core/Corvane/listener/frame/options.h"

namespace kestrune::listener {

struct VmessUser : vmess::User {
  static void Describe(FieldTable<VmessUser>& field);
};

struct VmessOption : TransportOption {
  std::vector<VmessUser> users;
  TLSMirrorFront tlsmirror_config;
  MissingLayer mekya_config;
  MissingLayer mkcp_config;

  static void Describe(FieldTable<VmessOption>& field);
};

Result<InboundListenerPtr> NewVmess(const VmessOption& option);

// The link's password is the user's id.
Result<MultiAddrListenerPtr> OpenVmess(const ServerLink& link, Tunnel& tunnel);

}  // namespace kestrune::listener
