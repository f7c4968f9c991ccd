// The Shadowsocks adapter.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct ShadowSocksOption : ServerOption {
  std::string password;
  std::string cipher;
  std::string plugin;
  std::optional<ValueMap> plugin_opts;
  bool udp_over_tcp = false;
  int udp_over_tcp_version = 1;
  std::string client_fingerprint;  // for the hello of a plugin that speaks TLS

  static void Describe(FieldTable<ShadowSocksOption>& field);
};

Result<BasePtr> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace kestrune::outbound
