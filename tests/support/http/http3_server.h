// An HTTP/3 server on a free loopback port, serving a handler written for any version of HTTP.
#pragma once

#include "core/runtime/task_group.h"
#include "core/wire/http/server.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/tls/config.h"

namespace kestrune::test {

class Http3Server {
 public:
  // The handshake offers "h3" alone.
  Http3Server(http::Handler handler, tls::ServerConfig tls);
  ~Http3Server();

  NetAddr addr() const { return listener_->LocalAddr(); }

 private:
  quic::ListenerPtr listener_;
  TaskGroup tasks_;
};

}  // namespace kestrune::test
