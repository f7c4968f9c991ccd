// The entries of `listeners` that open local ports.
#pragma once

#include "core/Corvane/listener/base/named.h"
#include "core/Corvane/listener/reality/reality.h"

namespace kestrune::listener {

struct LocalUser {
  std::string username;
  std::string password;

  static void Describe(FieldTable<LocalUser>& field);
};

struct HTTPOption : BaseOption {
  // Left out, the configuration's own users and LAN lists hold; empty, anybody is served.
  std::optional<std::vector<LocalUser>> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  reality::Config reality_config;

  static void Describe(FieldTable<HTTPOption>& field);
};

struct SocksOption : HTTPOption {
  bool udp = true;

  static void Describe(FieldTable<SocksOption>& field);
};
using MixedOption = SocksOption;

struct TunnelOption : BaseOption {
  std::vector<std::string> network;
  std::string target;

  static void Describe(FieldTable<TunnelOption>& field);
};

Result<InboundListenerPtr> NewHTTP(const HTTPOption& option);
Result<InboundListenerPtr> NewSocks(const SocksOption& option);
Result<InboundListenerPtr> NewMixed(const MixedOption& option);
Result<InboundListenerPtr> NewRedir(const BaseOption& option);
Result<InboundListenerPtr> NewTProxy(const BaseOption& option);
Result<InboundListenerPtr> NewTunnel(const TunnelOption& option);

}  // namespace kestrune::listener
