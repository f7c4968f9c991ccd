// One entry of `tunnels`: a local port that forwards to a fixed target. It is written as a mapping,
// or as the text "tcp/udp, address, target[, proxy]"; both forms get the same checks.
#pragma once

#include "base/record.h"

namespace kestrune::listener {

struct TunnelConfig {
  std::vector<std::string> network;
  std::string address;
  std::string target;
  std::string proxy;

  static void Describe(FieldTable<TunnelConfig>& field);
};

}  // namespace kestrune::listener

template <>
struct kestrune::Codec<kestrune::listener::TunnelConfig> : RecordCodec<listener::TunnelConfig> {
  static Status Decode(const Value& in, listener::TunnelConfig& out, const Place& at);
};
