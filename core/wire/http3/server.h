// The server side of HTTP/3 over one QUIC connection.
#pragma once

#include <functional>

#include "core/wire/http3/message.h"
#include "core/wire/http3/session.h"

namespace kestrune::http3 {

struct ServerRequest {
  Request request;
  // Reads the request's body; the response goes out with Respond and the body's writes, ended by
  // CloseWrite. An extended CONNECT's stream also carries its datagrams when both sides allow them.
  MessageStreamPtr stream;
};

// Called in a task of its own for each request; the stream is closed when it returns.
using Handler = std::function<void(ServerRequest&)>;

// Serves requests until the connection ends. Extended CONNECT is offered when `ours` enables it.
Status Serve(quic::ConnectionPtr connection, const Handler& handler,
             Settings ours = DefaultSettings());

Status Respond(MessageStream& stream, const http::ResponseHead& head);

}  // namespace kestrune::http3
