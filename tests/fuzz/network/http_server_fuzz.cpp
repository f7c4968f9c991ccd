// What a client sends to our HTTP server, over HTTP/1 or HTTP/2. The first byte chooses how each
// request is answered: with its own body, at once in whole, with trailers, not at all, or by a
// handler that takes the connection or the stream into its own hands.
#include "core/wire/http/http2_session.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/http/http_server.h"

namespace kestrune::test {
namespace {

void Whole(http::Exchange& exchange) {
  exchange.EndWithClient();
  (void)exchange.Respond({.status = 200, .headers = {{"x-a", "b"}}}, "hello");
}

void WithTrailers(http::Exchange& exchange) {
  if (!exchange.WriteResponse({.headers = {{"Trailer", "x-t"}}})) return;
  std::array<uint8_t, 200> piece;
  if (const Result<size_t> count = exchange.Read(piece)) {
    (void)exchange.Write(ByteView(piece).first(*count));
  }
  (void)exchange.WriteTrailers({{"x-t", "1"}});
}

void Unanswered(http::Exchange&) {}

void Taken(http::Exchange& exchange) {
  if (const http::Http2StreamPtr stream = exchange.TakeHttp2Stream()) {
    if (stream->WriteResponse({.status = 200})) Drain(stream);
    return stream->Close();
  }
  if (const Result<StreamPtr> conn = exchange.TakeOver()) {
    Drain(*conn);
    (*conn)->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr void (*kHandlers[])(http::Exchange&) = {EchoBody, Whole, WithTrailers, Unanswered,
                                                    Taken};
  const FuzzInput in(data, size);
  http::ServeConn({}, in.wire, kHandlers[in.choice % std::size(kHandlers)]);
  return 0;
}

}  // namespace kestrune::test
