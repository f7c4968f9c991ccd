// The VLESS server.
#pragma once

#include "core/Corvane/listener/frame/options.h"
#include "core/Corvane/transport/vless/vless.h"

namespace kestrune::listener {

struct VlessUser : vless::User {
  static void Describe(FieldTable<VlessUser>& field);
};

struct VlessOption : TransportOption {
  std::vector<VlessUser> users;
  bool allow_insecure = false;
  std::string decryption;
  MissingLayer xhttp_config;

  static void Describe(FieldTable<VlessOption>& field);
};

Result<InboundListenerPtr> NewVless(const VlessOption& option);

}  // namespace kestrune::listener
