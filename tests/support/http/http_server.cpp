/*
 * Serves HTTP over accepted TCP connections, through a TLS handshake first when a configuration
 * was given. Each request is counted before the handler runs, so a handler already sees itself in
 * the count.
 */
#include "tests/support/http/http_server.h"

#include "core/wire/tls/server.h"

namespace kestrune::test {

HttpServer::HttpServer(http::Handler handler, std::optional<tls::ServerConfig> tls)
    : handler_(std::move(handler)),
      tls_(std::move(tls)),
      server_([this](const StreamPtr& conn) { Serve(conn); }) {}

HttpServer::HttpServer(std::string body)
    : HttpServer([body](http::Exchange& exchange) { (void)exchange.Respond({}, body); }) {}

std::string HttpServer::Url(std::string_view path) const {
  return fmt::format("{}://{}{}", tls_ ? "https" : "http", addr(), path);
}

void HttpServer::Serve(StreamPtr conn) {
  if (tls_) {
    tls::ServerConfig config = *tls_;
    // A caller that names its own protocols keeps them, for instance to allow HTTP/1.1 alone.
    if (config.alpn.empty()) config.alpn = {"h2", "http/1.1"};
    const auto secured = tls::Server(stop_.context(), conn, config);
    if (!secured) return;
    conn = *secured;
  }
  http::ServeConn(stop_.context(), conn, [this](http::Exchange& exchange) {
    ++requests_;
    handler_(exchange);
  });
}

void EchoBody(http::Exchange& exchange) {
  if (!exchange.WriteResponse({})) return;
  Buffer buffer(64 * 1024);
  // A failed read ends the loop, and the end of the body arrives that way too.
  while (const Result<size_t> count = exchange.Read(buffer)) {
    if (!exchange.Write(buffer.view().first(*count))) return;
  }
}

}  // namespace kestrune::test
