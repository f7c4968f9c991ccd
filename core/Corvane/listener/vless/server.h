// The VLESS server.
#pragma once

#include "core/Corvane/listener/frame/options.h"
#include "core/Corvane/transport/vless/vless.h"
#include "core/Corvane/transport/xhttp/config.h"

namespace kestrune::listener {

struct VlessUser : vless::User {
  static void Describe(FieldTable<VlessUser>& field);
};

// Under `xhttp-config`.
struct XhttpServerOption : xhttp::Config {
  ValueMap rest;
  static void Describe(FieldTable<XhttpServerOption>& field);
};

struct VlessOption : TransportOption {
  std::vector<VlessUser> users;
  bool allow_insecure = false;
  std::string decryption;
  XhttpServerOption xhttp_config;

  static void Describe(FieldTable<VlessOption>& field);
};

Result<InboundListenerPtr> NewVless(const VlessOption& option);

}  // namespace kestrune::listener
