// The client of GOST's relay protocol: one connection to the relay server per stream or UDP
// association, optionally under TLS and inside a multiplexed session of its own, that begins with
// a request naming the target.
//
//   request   version 1, command (1 connect, 0x81 with UDP), features length (2), features
//   feature   type (1 user and password, 2 address, 4 network), length (2), payload
//   response  version 1, status (0 success), features length (2), features (skipped)
//   datagram  length (2), payload; all to and from the one target of the association
#pragma once

#include "core/Corvane/constant/dialer.h"
#include "core/Corvane/transport/carrier/tls.h"

namespace kestrune::gost {

struct RelayOption {
  std::string server;
  uint16_t port = 0;
  // The request names no target: the server has one of its own. Without a server, the target is
  // itself the relay.
  bool forward = false;
  bool tls = false;
  bool mux = false;
  std::string sni;
  std::string username;
  std::string password;
  // With `tls`: all but the name, which is `sni`, else the server's.
  carrier::TLSConfig tls_config;
};

// Reaches the relay server through `base`. It never changes, and any task may call it.
DialerPtr NewRelayDialer(DialerPtr base, RelayOption option);

// The request's parts, for the dialer and its tests. An empty target is left out.
Result<Bytes> EncodeRelayAddr(std::string_view target);
Result<Bytes> EncodeRelayRequest(uint8_t command, std::string_view target, uint16_t network,
                                 std::string_view username, std::string_view password);
// Reads the response and its features.
Status ReadRelayResponse(Stream& conn);

}  // namespace kestrune::gost
