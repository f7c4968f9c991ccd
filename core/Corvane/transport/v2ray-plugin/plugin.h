// The client side of the v2ray-plugin for Shadowsocks: WebSocket, with or without TLS beneath it
// and one Mux.Cool sub-connection inside.
#pragma once

#include "core/Corvane/transport/carrier/tls.h"
#include "core/Corvane/transport/carrier/websocket.h"

namespace kestrune::v2ray_plugin {

struct Option {
  carrier::WebsocketConfig websocket;
  // Its host and protocols follow from `websocket`.
  std::optional<carrier::TLSConfig> tls;
  bool mux = false;
};

// On failure the caller closes the connection.
Result<StreamPtr> NewV2rayObfs(const Context& ctx, StreamPtr conn, const Option& option);

// The sub-connection alone. It opens with the first write, and has no half-close.
StreamPtr NewMux(StreamPtr conn);

}  // namespace kestrune::v2ray_plugin
