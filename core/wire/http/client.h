// An HTTP/1.1 and HTTP/2 client over any streams, which keeps its connections for reuse. Any task
// may call it. It sends what it is given: URLs, redirects and default headers are its callers'
// business.
#pragma once

#include <functional>

#include "core/runtime/stream.h"
#include "core/wire/http/message.h"
#include "core/wire/tls/config.h"

namespace kestrune::http {

// One request under way, as a stream: writing sends its body, which CloseWrite ends, and reading
// gives the response's. Both may go on at once. Dropping it is closing it.
class Call : public Stream {
 public:
  // Waits, under the read deadline, for the final response. It belongs to the reader.
  virtual Result<ResponseHead> ReadResponse() = 0;
  // Complete once Read has given the end.
  virtual Headers Trailers() const = 0;
};
using CallPtr = std::shared_ptr<Call>;

struct Response : ResponseHead {
  // Its reads end with the request's context.
  CallPtr body;

  // The whole body. More than `limit` bytes is kErrMessageTooLong.
  Result<Bytes> ReadBody(size_t limit) const { return ReadAll(*body, limit); }
};

// Told of each call that a whole request goes out on, before its body is written, so that its
// caller may ask the call how far the body has gone.
using CallSeen = std::function<void(const CallPtr&)>;

struct ClientOptions {
  std::function<Result<StreamPtr>(const Context&, const NetAddr& server)> dial;
  // For the scheme "https". An empty server name becomes the request's host.
  tls::ClientConfig tls;
  // For "https", when set: gives the TLS connection itself, in place of `dial` and `tls`.
  std::function<Result<StreamPtr>(const Context&, const NetAddr& server)> dial_tls;
  // Whether to offer HTTP/2 in the TLS handshake, and to speak it where the TLS that `dial_tls`
  // gives chose it. A plain "http" request speaks HTTP/1.1 whatever lies beneath its stream.
  bool http2 = true;
  // Speaks HTTP/2 on what `dial` gives, without TLS of its own and without asking.
  bool prior_knowledge = false;
  // 0 uses each connection once.
  size_t max_idle_connections = 100;
  Duration idle_timeout = 30s;
  // When above 0, how long Do waits for a response's head once the request is sent.
  Duration response_header_timeout = 0s;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();

  // Sends the head to the server that `request.scheme` and `request.host` name. A body without a
  // Content-Length is streamed. The context bounds only this step.
  Result<CallPtr> Open(const Context& ctx, const RequestHead& request, bool has_body);

  // A whole request, up to the head of its response. One that a kept connection fails before any
  // answer is sent again, if it is safe to repeat: GET, HEAD, or any with `repeatable`.
  Result<Response> Do(const Context& ctx, RequestHead request, ByteView body = {},
                      bool repeatable = false, const CallSeen& seen = {});

  // Later requests get new connections. Those under way are left to finish.
  void CloseIdleConnections();

 private:
  class Connections;
  struct Opened;
  // What a request may do with a kept connection, which the server may have closed meanwhile.
  enum class Reuse { kNever, kAfterChecking, kAtOnce };

  Result<Opened> Start(const Context& ctx, const RequestHead& request, bool has_body, Reuse reuse);
  Result<StreamPtr> Connect(const Context& ctx, const RequestHead& request) const;

  const ClientOptions options_;
  const std::shared_ptr<Connections> kept_;
};

}  // namespace kestrune::http
