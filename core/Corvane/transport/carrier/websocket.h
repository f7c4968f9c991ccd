// A stream inside WebSocket, or bare after a WebSocket-like upgrade ("HTTP upgrade"). Its first
// bytes may travel inside the request, as early data.
#pragma once

#include "core/runtime/stream.h"
#include "core/wire/http/message.h"

namespace kestrune::carrier {

struct WebsocketConfig {
  std::string host;
  // With a query parameter "ed", that many bytes of early data go in Sec-WebSocket-Protocol.
  std::string path;
  http::Headers headers;
  int64_t max_early_data = 0;
  std::string early_data_header_name;  // without one, early data is appended to the path
  bool http_upgrade = false;
  bool http_upgrade_fast_open = false;  // writes need not wait for the answer

  // A Host among the headers takes the place of `host`.
  std::string HostHeader() const;
};

// The context bounds the handshake, unless early data puts that off until the first write. On
// failure the caller closes the connection.
Result<StreamPtr> StreamWebsocketConn(const Context& ctx, StreamPtr conn, WebsocketConfig config);

// Answers a request that has been read from `conn`.
Result<StreamPtr> StreamUpgradedWebsocketConn(StreamPtr conn, const http::RequestHead& request);

}  // namespace kestrune::carrier
