/*
 * Accepts QUIC connections in one task and gives each connection two more: one serves the handler
 * over HTTP/3, the other waits for the group's context to end and then closes the connection.
 */
#include "tests/support/http/http3_server.h"

#include "core/runtime/socket.h"
#include "core/wire/http3/exchange.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {

Http3Server::Http3Server(http::Handler handler, tls::ServerConfig tls) {
  tls.alpn = {"h3"};
  listener_ = Must(quic::Listen(Must(ListenUdp(Loopback())), tls, {}));
  tasks_.Spawn([this, handler = http3::FromHttpHandler(std::move(handler))] {
    while (auto connection = listener_->Accept(tasks_.context())) {
      tasks_.Spawn(
          [connection = *connection, handler] { (void)http3::Serve(connection, handler); });
      // The server's connections end with it.
      tasks_.Spawn([this, connection = *connection] {
        tasks_.context().Wait();
        connection->CloseWithError(0, "");
      });
    }
  });
}

Http3Server::~Http3Server() {
  // Closed before the group, so that the accept loop takes no new connection while the tasks are
  // being ended.
  listener_->Close();
  tasks_.Close();
}

}  // namespace kestrune::test
