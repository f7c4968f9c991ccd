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

// Offered each request stream that begins with a frame type other than HEADERS, in the stream's
// task, before HTTP/3 reads it: gives whether it took the stream. `buffered` is what has been read
// of it, the type included; a stream that is taken is the taker's to serve and close.
using StreamTaker =
    std::function<bool(uint64_t type, const quic::StreamPtr& stream, ByteView buffered)>;

// Serves requests until the connection ends. Extended CONNECT is offered when `ours` enables it. A
// request whose head takes longer than a `head_timeout` above zero is given up.
Status Serve(quic::ConnectionPtr connection, const Handler& handler,
             Settings ours = DefaultSettings(), StreamTaker taker = {},
             Duration head_timeout = Duration::zero());

Status Respond(MessageStream& stream, const http::ResponseHead& head);

}  // namespace kestrune::http3
