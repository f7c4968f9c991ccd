// The Snell server: connects, datagram sessions and pings, each connection under the pre-shared
// key, optionally behind an obfuscation or a front, and with reuse serving request after request.
#pragma once

#include "core/Corvane/listener/frame/options.h"

namespace kestrune::listener {

struct SnellObfsOption {
  std::string mode;
  std::string host;

  static void Describe(FieldTable<SnellObfsOption>& field);
};

struct SnellOption : FrontOption {
  std::string psk;
  int version = 0;  // 4
  bool udp = false;
  SnellObfsOption obfs_opts;

  static void Describe(FieldTable<SnellOption>& field);
};

Result<InboundListenerPtr> NewSnell(const SnellOption& option);

}  // namespace kestrune::listener
