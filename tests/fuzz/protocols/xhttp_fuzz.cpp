// What a stranger can send to an XHTTP server over HTTP/1.1 or HTTP/2: requests whose path, query,
// headers and cookies carry the session, the sequence, the padding and the uploaded data. The
// choice picks the default settings or ones that move every field out of the path.
#include "core/Corvane/transport/xhttp/server.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

xhttp::Config Settings(bool moved) {
  xhttp::Config config{.path = "/t"};
  if (!moved) return config;
  config.x_padding_obfs_mode = true;
  config.x_padding_key = "p";
  config.x_padding_placement = "cookie";
  config.x_padding_method = "tokenish";
  config.session_placement = "header";
  config.session_key = "s";
  config.seq_placement = "query";
  config.seq_key = "q";
  config.uplink_data_placement = "auto";
  config.uplink_data_key = "d";
  config.sc_max_each_post_bytes = "64";
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  const Result<http::Handler> handler =
      xhttp::NewServerHandler(Settings(in.choice & 1), [](const StreamPtr& conn) { Drain(conn); });
  if (!handler) std::abort();
  // An upload whose download never comes is held until its session expires, which a bounded
  // connection cuts short.
  http::ServeConn(Context().WithTimeout(std::chrono::milliseconds(100)), in.wire, *handler);
  return 0;
}

}  // namespace kestrune::test
