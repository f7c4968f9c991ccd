// What a client sends to each multiplexer, and to the service behind the multiplex marker, whose
// preface chooses one of them and whose streams each begin with a request; and what a server sends
// to each multiplexer's client, which opens one stream and writes to it. An HTTP/2 server answers
// each request with the request's own body and trailers, so that the client's window and the
// server's frames that follow the answer are read too.
#include "core/Corvane/transport/streammux/service.h"
#include "core/Corvane/transport/vmess/mux_server.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/mux/smux.h"
#include "core/wire/mux/yamux.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

namespace {

void Answer(http::Http2Stream& stream) {
  if (!stream.WriteResponse({.status = 200, .headers = {{"x-a", "b"}}})) return;
  std::array<uint8_t, 200> piece;
  while (const Result<size_t> count = stream.Read(piece)) {
    if (!stream.Write(ByteView(piece).first(*count))) return;
  }
  (void)stream.WriteTrailers(stream.Trailers());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  const int choice = in.choice % 8;
  if (choice == 4) {
    const streammux::ServiceOptions options{
        .brutal = {.enabled = true, .send_rate = 1 << 20, .receive_rate = 1 << 20}};
    (void)streammux::Serve(in.wire, options, [](streammux::Request request) {
      request.packets ? Drain(request.packets) : Drain(request.stream);
    });
    return 0;
  }
  if (choice == 3) {
    vmess::MuxServer server(in.wire);
    while (const auto sub = server.Accept())
      sub->packets ? Drain(sub->packets) : Drain(sub->stream);
    return 0;
  }
  if (choice == 2) {
    const auto session = http::Http2Session::NewServer(in.wire);
    while (const auto stream = session->AcceptRequest()) Answer(**stream);
    return 0;
  }
  if (choice == 7) {
    const auto session = http::Http2Session::NewClient(in.wire);
    const auto stream = session->OpenRequest({.method = "POST", .host = "a"});
    if (!stream || !(*stream)->Write(AsBytes("hi")) || !(*stream)->CloseWrite()) return 0;
    if ((*stream)->ReadResponse()) Drain(*stream);
    (void)(*stream)->Trailers();
    return 0;
  }
  const bool client = choice > 4;
  const mux::SessionPtr session =
      choice % 5 == 0 ? (client ? mux::NewSmuxClient : mux::NewSmuxServer)(in.wire, {})
                      : (client ? mux::NewYamuxClient : mux::NewYamuxServer)(in.wire);
  if (client) {
    if (const auto stream = session->OpenStream(); stream && (*stream)->Write(AsBytes("hi"))) {
      Drain(*stream);
    }
    return 0;
  }
  while (const auto stream = session->AcceptStream()) Drain(*stream);
  return 0;
}

}  // namespace kestrune::test
