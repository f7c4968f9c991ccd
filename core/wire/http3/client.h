// The client side of HTTP/3 over one QUIC connection whose handshake agreed on "h3". Any number of
// requests may run at once, each on a stream of its own.
#pragma once

#include <memory>

#include "core/wire/http3/message.h"
#include "core/wire/http3/session.h"

namespace kestrune::http3 {

inline constexpr ErrorCode kErrExtendedConnectRefused{
    "http3: the server does not allow extended CONNECT"};
// The server said GOAWAY: a new request needs another connection.
inline constexpr ErrorCode kErrGoingAway{"http3: the server is going away"};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(quic::ConnectionPtr connection,
                                             Settings ours = DefaultSettings());

  // Sends the request's head. The caller writes the body to the stream and ends it with
  // CloseWrite, then reads the response with ReadResponse. An extended CONNECT first waits for the
  // server's SETTINGS and fails with kErrExtendedConnectRefused unless they allow it; its stream
  // then also carries the request's datagrams. Once the server has said GOAWAY, fails with
  // kErrGoingAway.
  Result<MessageStreamPtr> Send(const Context& ctx, const Request& request);
  // The final response's head; interim ones are skipped. The body must then have the length that
  // the head declares.
  static Result<http::ResponseHead> ReadResponse(MessageStream& stream, bool head_request = false);

  struct Response {
    http::ResponseHead head;
    Bytes body;
  };
  // A whole exchange, with a body of at most `max_body` bytes.
  Result<Response> Fetch(const Context& ctx, const Request& request, ByteView body = {},
                         size_t max_body = 64 << 20);

  Session& session() { return *session_; }

 private:
  explicit Client(SessionPtr session) : session_(std::move(session)) {}

  SessionPtr session_;
};

}  // namespace kestrune::http3
