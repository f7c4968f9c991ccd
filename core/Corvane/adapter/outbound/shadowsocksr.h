// The ShadowsocksR adapter: an obfuscation next to the wire, a Shadowsocks stream cipher inside
// it and a protocol innermost.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct ShadowSocksROption : ServerOption {
  std::string password;
  std::string cipher;
  std::string obfs;
  std::string obfs_param;
  std::string protocol;
  std::string protocol_param;

  static void Describe(FieldTable<ShadowSocksROption>& field);
};

Result<BasePtr> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace kestrune::outbound
