// The gost-plugin transport of Shadowsocks: the stream inside WebSocket, with or without TLS
// beneath it, and optionally inside the one stream of a multiplexer session of its own.
#pragma once

#include <map>

#include "core/Corvane/transport/carrier/tls.h"

namespace kestrune::gost {

struct WebsocketOption {
  std::string host;  // of the request, and the TLS server name unless a Host header says another
  std::string path;
  std::map<std::string, std::string> headers;  // names in any letter case
  // Its host and protocols follow from the above.
  std::optional<carrier::TLSConfig> tls;
  bool mux = false;
};

// On failure the caller closes the connection.
Result<StreamPtr> NewGostWebsocket(const Context& ctx, StreamPtr conn,
                                   const WebsocketOption& option);

// "content-type" as "Content-Type".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace kestrune::gost
