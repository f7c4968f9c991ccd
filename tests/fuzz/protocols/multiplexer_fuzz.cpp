// What a client sends to each multiplexer, and to the service behind the multiplex marker, whose
// preface chooses one of them and whose streams each begin with a request.
#include "core/Corvane/transport/streammux/service.h"
#include "core/Corvane/transport/vmess/mux_server.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/mux/smux.h"
#include "core/wire/mux/yamux.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  const int choice = in.choice % 5;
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
  const mux::SessionPtr session = choice == 0   ? mux::NewSmuxServer(in.wire)
                                  : choice == 1 ? mux::NewYamuxServer(in.wire)
                                                : http::Http2Session::NewServer(in.wire);
  while (const auto stream = session->AcceptStream()) Drain(*stream);
  return 0;
}

}  // namespace kestrune::test
