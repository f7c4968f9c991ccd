// The Snell adapter: streams and, from version 3, datagrams inside an encrypted stream, optionally
// behind an obfuscation or a TLS-like front.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct SnellOption : ServerOption {
  std::string psk;
  int version = 1;
  bool reuse = false;
  std::optional<ValueMap> obfs_opts;
  std::string client_fingerprint;

  static void Describe(FieldTable<SnellOption>& field);
};

Result<BasePtr> NewSnell(SnellOption option);

}  // namespace kestrune::outbound
