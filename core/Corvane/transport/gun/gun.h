// The gRPC tunnel: a stream carried by an HTTP/2 request that looks like a streaming call, whose
// messages each hold the next bytes.
#pragma once

#include "core/wire/http/http2_session.h"
#include "core/wire/mux/pool.h"

namespace kestrune::gun {

// "/name/Tun", unless the name is a path already.
std::string ServiceNameToPath(std::string_view name);

// The messages, which are the same in both directions.
StreamPtr NewConn(StreamPtr body);

struct Config {
  std::string service_name;
  std::string user_agent;
  std::string host;
  Duration ping_interval{};  // of silence; zero sends no pings
  mux::PoolLimits limits;    // none at all means one connection
};

// Streams share connections. Any task may call it.
class Client {
 public:
  // Gives a connection that is ready for HTTP/2.
  using Connect = std::function<Result<StreamPtr>(const Context&)>;

  Client(const Config& config, Connect connect);

  // Does not wait for the response: a refused call fails the first read. A call that a server
  // going away refused unseen goes once more, on another connection.
  Result<StreamPtr> Dial(const Context& ctx);
  void Close();

 private:
  struct Calls;
  // Shared with the calls, which may outlive the client.
  const std::shared_ptr<Calls> calls_;
};

// Server: whether the request is a call of the service at `path`, and the answer to one.
bool IsCall(const http::RequestHead& request, std::string_view path);
Result<StreamPtr> Accept(http::Http2StreamPtr call);

}  // namespace kestrune::gun
