// What a peer sends to each layer that carries or disguises a stream; and past the layers, what a
// gRPC client sends to our tunnel's server and a server to our tunnel's client, as HTTP/2 frames.
#include "core/Corvane/transport/gun/gun.h"
#include "core/Corvane/transport/simple-obfs/obfs.h"
#include "core/Corvane/transport/streammux/protocol.h"
#include "core/Corvane/transport/v2ray-plugin/plugin.h"
#include "core/wire/websocket/conn.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/websocket_switch.h"

namespace kestrune::test {

namespace {

// Each call of the service is answered and read to its end.
void ServeGun(const StreamPtr& wire) {
  const auto session = http::Http2Session::NewServer(wire);
  while (const Result<http::Http2StreamPtr> call = session->AcceptRequest()) {
    if (!gun::IsCall((*call)->request(), "/a/Tun")) {
      (*call)->Reset();
    } else if (const Result<StreamPtr> conn = gun::Accept(*call);
               conn && (*conn)->Write(AsBytes("hi"))) {
      Drain(*conn);
    }
  }
}

// The server's frames come over the first connection; another, for a call refused unseen, fails.
void DialGun(const StreamPtr& wire) {
  gun::Client client({.service_name = "a"},
                     [wire, dialed = false](const Context&) mutable -> Result<StreamPtr> {
                       if (std::exchange(dialed, true)) return Fail(kErrClosed);
                       return wire;
                     });
  if (const Result<StreamPtr> conn = client.Dial({}); conn && (*conn)->Write(AsBytes("hi"))) {
    Drain(*conn);
  }
  client.Close();
}

}  // namespace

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
  const size_t choice = in.choice % (std::size(kLayers) + 2);
  if (choice == std::size(kLayers)) {
    ServeGun(in.wire);
  } else if (choice == std::size(kLayers) + 1) {
    DialGun(in.wire);
  } else {
    Drain(kLayers[choice](in.wire));
  }
  return 0;
}

}  // namespace kestrune::test
