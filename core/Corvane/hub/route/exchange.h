// One request to the control interface with its reply, in the interface's conventions. It belongs
// to the request's task, and exactly one of the replying calls is made on it.
#pragma once

#include <functional>

#include "base/url.h"
#include "base/value.h"
#include "core/Corvane/constant/provider.h"
#include "core/wire/http/server.h"

namespace kestrune::route {

class Exchange {
 public:
  // Sends one message of a stream.
  using Send = std::function<Status(const Value&)>;
  using Producer = std::function<void(const Context&, const Send&)>;

  explicit Exchange(http::Exchange& exchange);

  const http::RequestHead& head() const { return exchange_.request(); }
  // Ends when the server closes, and once EndWithClient is called, when the client leaves.
  const Context& context() const { return exchange_.context(); }
  // For a request that is answered only once a long task ends, which its client's leaving calls
  // off. The request must have no body to come.
  void EndWithClient() { exchange_.EndWithClient(); }
  // Still escaped.
  const std::string& path() const { return path_; }
  std::string Parameter(std::string_view name) const { return query_.Get(name); }
  bool WantsWebSocket() const { return head().headers.Get("Upgrade") == "websocket"; }

  // A longer body is kErrMessageTooLong.
  Result<std::string> ReadBody(size_t limit);
  Result<Value> ReadJson();

  // They go out with whichever reply follows.
  http::Headers& reply_headers() { return reply_headers_; }

  void Reply(int status, std::string_view content_type, std::string_view body);
  void ReplyJson(const Value& value, int status = 200);
  void ReplyText(int status, std::string_view text) {
    Reply(status, "text/plain; charset=utf-8", text);
  }
  void ReplyEmpty(int status = 204) { Reply(status, "", ""); }
  void Refuse(int status, std::string_view message) {
    ReplyJson(ValueMap{{"message", message}}, status);
  }
  void RefuseBody() { Refuse(400, "Body invalid"); }
  void NotFound() { Refuse(404, "Resource not found"); }
  // No content for a success.
  void ReplyOutcome(const Status& outcome, int failure_status);
  // A body of `size` bytes that `read` gives piece by piece, into the room that it is handed, for
  // one too large to hold for as long as a client takes to take it. A piece that fails, or that
  // comes short of the size, ends the body short, so that it is not taken for a whole one.
  using ReadPiece = std::function<Result<size_t>(uint64_t offset, MutableBytes room)>;
  void ReplyPieces(int status, std::string_view content_type, uint64_t size, const ReadPiece& read);

  // Lines of JSON, as WebSocket messages if the client asks for that and else as a body without an
  // end. `produce` returns when a send fails or its context ends.
  void ReplyStream(const Producer& produce);

  // What the path names, as the router found it.
  std::string key;
  ProxyPtr proxy;
  ProviderPtr provider;

 private:
  void StreamOverWebSocket(const Producer& produce);

  http::Exchange& exchange_;
  std::string path_;
  Query query_;
  http::Headers reply_headers_;
};

}  // namespace kestrune::route
