// An HTTP/1.1 and HTTP/2 server on any stream. Accepting connections and TLS are its caller's:
//
//   AcceptLoop(*listener, [handler](StreamPtr conn) { http::ServeConn(ctx, conn, handler); });
#pragma once

#include <functional>

#include "core/runtime/stream.h"
#include "core/wire/http/message.h"

namespace kestrune::http {

class Http2Stream;

// One request being answered, as a stream: reading gives its body, and writing the response's. Both
// may go on at once, and every write is sent as it is made. It lasts until its handler returns.
class Exchange : public Stream {
 public:
  virtual const RequestHead& request() const = 0;
  // Ends with the server's, and when the handler returns.
  virtual const Context& context() const = 0;

  // Goes before any Write. A body without a Content-Length is streamed.
  virtual Status WriteResponse(ResponseHead response) = 0;
  // Ends the response's body, as CloseWrite and the handler's return do. Close aborts it instead.
  virtual Status WriteTrailers(Headers trailers) = 0;

  // HTTP/1: the connection, from the end of the request's head and without deadlines, for the
  // handler to keep and to close. It then writes the response itself.
  virtual Result<StreamPtr> TakeOver() { return Fail("the connection cannot be taken over"); }
  // HTTP/2: the request's own stream, for protocols that tunnel through one. The handler then
  // answers on that, and closes it. Null for HTTP/1.
  virtual std::shared_ptr<Http2Stream> TakeHttp2Stream() { return nullptr; }

  // From now on, the client's leaving ends context(): over HTTP/1 its closing the connection, for
  // a handler that has read the whole request and answers for as long as the client stays; over
  // HTTP/2 its reset of the request.
  virtual void EndWithClient() {}

  // A whole response, written by `deadline` where one is given: a client who reads none of it, or
  // gives no window for it over HTTP/2, would otherwise hold the handler for good once it had
  // filled what the system keeps for it.
  Status Respond(ResponseHead response, std::string_view body = {},
                 TimePoint deadline = kNoDeadline);
  // The message and a line feed, as plain text.
  Status RespondText(int status, std::string_view message, TimePoint deadline = kNoDeadline);

 private:
  Status WriteWhole(ResponseHead response, std::string_view body);
};

// One that returns without an answer has answered 500.
using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
  // For the first request's head, and for each later one's.
  Duration head_timeout = 30s;
  Duration idle_timeout = 120s;
  // Once this ends, the connection takes no new request, while those under way go on: over HTTP/1
  // it ends after the request under way, and over HTTP/2 the client is told to take its next
  // requests elsewhere.
  Context accepting;
};

// Serves on the caller's task, in whichever version the client speaks, until the connection ends or
// the context does. Returns when every handler has, with the connection closed unless taken over.
void ServeConn(const Context& ctx, StreamPtr conn, const Handler& handler,
               const ServerOptions& options = {});

}  // namespace kestrune::http
