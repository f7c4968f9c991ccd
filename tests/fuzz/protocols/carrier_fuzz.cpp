// What a peer sends to each layer that carries or disguises a stream.
#include "core/Corvane/transport/gun/gun.h"
#include "core/Corvane/transport/simple-obfs/obfs.h"
#include "core/Corvane/transport/streammux/protocol.h"
#include "core/Corvane/transport/v2ray-plugin/plugin.h"
#include "core/wire/websocket/conn.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/websocket_switch.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Layer = StreamPtr (*)(StreamPtr);
  constexpr Layer kLayers[] = {
      [](StreamPtr in) -> StreamPtr {
        return std::make_shared<websocket::Conn>(in, websocket::Side::kServer);
      },
      gun::NewConn,
      obfs::NewHTTPObfsServer,
      obfs::NewTLSObfsServer,
      v2ray_plugin::NewMux,
      streammux::WithPadding,
      [](StreamPtr in) { return obfs::NewTLSObfs(in, "example.com"); },
      [](StreamPtr in) { return carrier::StreamWebsocketConn({}, in, {"a"}).value_or(in); },
      // The server's frames, past a switch that answers the client's key as only a WebSocket
      // server can.
      [](StreamPtr in) {
        return carrier::StreamWebsocketConn({}, std::make_shared<WebSocketAnswer>(in), {"a"})
            .value_or(in);
      },
  };
  const FuzzInput in(data, size);
  Drain(kLayers[in.choice % std::size(kLayers)](in.wire));
  return 0;
}

}  // namespace kestrune::test
