// The mieru adapter: streams and UDP associations as sessions over a few TCP connections to a mieru
// server, which new sessions share as `multiplexing` says. The client starts with the first dial;
// once closed, the adapter dials no more.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct MieruOption : BasicOption {
  std::string server;
  int port = 0;
  std::string port_range;
  std::string transport;
  bool udp = false;
  std::string username;
  std::string password;
  std::string multiplexing;
  std::string handshake_mode;
  std::string traffic_pattern;

  static void Describe(FieldTable<MieruOption>& field);
};

Result<BasePtr> NewMieru(const MieruOption& option);

// "%d-%d", both ports valid and in order.
Result<std::pair<uint16_t, uint16_t>> BeginAndEndPortFromPortRange(std::string_view range);

}  // namespace kestrune::outbound
