// An HTTP server on a free loopback port, for either version of the protocol.
//
//   HttpServer server([](http::Exchange& exchange) { (void)exchange.Respond({}, "hello"); });
#pragma once

#include <optional>

#include "core/wire/http/server.h"
#include "core/wire/tls/config.h"
#include "tests/support/servers.h"

namespace kestrune::test {

class HttpServer {
 public:
  explicit HttpServer(http::Handler handler, std::optional<tls::ServerConfig> tls = std::nullopt);
  // Gives every request this body.
  explicit HttpServer(std::string body);
  ~HttpServer() { stop_.Cancel(); }

  AddrPort addr() const { return server_.addr(); }
  uint16_t port() const { return server_.port(); }
  std::string Url(std::string_view path = "/") const;
  int connections() const { return server_.accepted(); }
  int requests() const { return requests_; }

 private:
  void Serve(StreamPtr conn);

  const http::Handler handler_;
  std::optional<tls::ServerConfig> tls_;
  std::atomic<int> requests_ = 0;
  CancelSource stop_;
  TcpServer server_;
};

// Answers with the request's own body, as it arrives.
void EchoBody(http::Exchange& exchange);

}  // namespace kestrune::test
