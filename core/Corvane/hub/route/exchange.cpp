#include "core/Corvane/hub/route/exchange.h"

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/head_text.h"
#include "core/wire/websocket/conn.h"
#include "core/wire/websocket/upgrade.h"

namespace kestrune::route {
namespace {

constexpr size_t kMaxJsonBody = 32 << 20;
// As long as the server gives a request's head: for a body to come, and for a piece of a reply, or
// a message of a stream, to be taken.
constexpr Duration kBodyTimeout = 30s;

// Safe to embed in a page. These signs only occur inside texts.
std::string JsonLine(const Value& value) {
  std::string line;
  for (const char c : ToJson(value)) {
    if (c == '<' || c == '>' || c == '&') {
      line += fmt::format("\\u{:04x}", int{c});
    } else {
      line += c;
    }
  }
  return line += '\n';
}

struct HandshakeFault {
  int status;
  std::string_view what;
};

std::optional<HandshakeFault> CheckHandshake(const http::RequestHead& head) {
  const http::Headers& headers = head.headers;
  if (head.version == http::Version::kHttp10) return {{505, "HTTP protocol version"}};
  if (head.host.empty()) return {{400, "Host header"}};
  if (!headers.HasToken("Connection", "upgrade")) return {{400, "Connection header"}};
  if (headers.Get("Sec-WebSocket-Key").size() != 24) return {{400, "Sec-WebSocket-Key header"}};
  const std::string_view version = headers.Get("Sec-WebSocket-Version");
  if (version != "13") return {{version.empty() ? 400 : 426, "Sec-WebSocket-Version header"}};
  return std::nullopt;
}

}  // namespace

Exchange::Exchange(http::Exchange& exchange) : exchange_(exchange) {
  const CutText target = Cut(head().target, "?");
  path_ = target.before;
  query_ = Query::Parse(target.after);
}

Result<std::string> Exchange::ReadBody(size_t limit) {
  // A body that stops coming would hold the request, and its connection, for good.
  const Bytes body = TRY(SetupContextForConn(context().WithTimeout(kBodyTimeout), exchange_,
                                             [&] { return ReadAll(exchange_, limit); }));
  return std::string(AsText(body));
}

Result<Value> Exchange::ReadJson() { return ParseJson(TRY(ReadBody(kMaxJsonBody))); }

void Exchange::Reply(int status, std::string_view content_type, std::string_view body) {
  if (!content_type.empty()) reply_headers_.Set("Content-Type", std::string(content_type));
  // A client that takes no reply, as one that asks again and again and reads nothing back, would
  // hold its task, and the reply, for good.
  (void)exchange_.Respond({.status = status, .headers = std::move(reply_headers_)}, body,
                          After(kBodyTimeout));
}

void Exchange::ReplyJson(const Value& value, int status) {
  Reply(status, "application/json", JsonLine(value));
}

void Exchange::ReplyPieces(int status, std::string_view content_type, uint64_t size,
                           const ReadPiece& read) {
  constexpr size_t kPiece = 64 << 10;
  if (!content_type.empty()) reply_headers_.Set("Content-Type", std::string(content_type));
  reply_headers_.Set("Content-Length", std::to_string(size));
  if (!exchange_.WriteResponse({.status = status, .headers = std::move(reply_headers_)})) return;
  Bytes room(std::min<uint64_t>(size, kPiece));
  for (uint64_t offset = 0; offset < size;) {
    const MutableBytes wanted = MutableBytes(room).first(std::min<uint64_t>(size - offset, kPiece));
    const Result<size_t> got = read(offset, wanted);
    if (!got || *got == 0 || *got > wanted.size()) return exchange_.Close();
    // A client that stops taking the reply would hold its task, and the piece, for good.
    exchange_.SetWriteDeadline(After(kBodyTimeout));
    if (!exchange_.Write(wanted.first(*got))) return exchange_.Close();
    offset += *got;
  }
  exchange_.SetWriteDeadline(kNoDeadline);
  (void)exchange_.CloseWrite();
}

void Exchange::ReplyOutcome(const Status& outcome, int failure_status) {
  outcome ? ReplyEmpty() : Refuse(failure_status, outcome.error().text());
}

void Exchange::ReplyStream(const Producer& produce) {
  if (WantsWebSocket()) return StreamOverWebSocket(produce);
  reply_headers_.Set("Content-Type", "application/json");
  if (!exchange_.WriteResponse({.headers = std::move(reply_headers_)})) return;
  // A stream with nothing to send would not see its client leave until it next wrote.
  exchange_.EndWithClient();
  produce(context(), [&](const Value& message) -> Status {
    // A client that stops taking the stream would hold its task, and what is on its way, for good.
    exchange_.SetWriteDeadline(After(kBodyTimeout));
    const Status written = exchange_.Write(AsBytes(JsonLine(message)));
    if (!written) exchange_.Close();
    return written;
  });
}

void Exchange::StreamOverWebSocket(const Producer& produce) {
  if (const auto fault = CheckHandshake(head())) {
    if (fault->status == 426) reply_headers_.Set("Sec-WebSocket-Version", "13");
    return ReplyText(fault->status, fmt::format("handshake error: bad {}", fault->what));
  }
  const Result<Bytes> accepted = http::Serialize(websocket::AcceptResponse(head()));
  const Result<StreamPtr> conn = accepted ? exchange_.TakeOver() : Fail(accepted.error());
  if (!conn) return ReplyText(500, conn.error().text());

  websocket::Conn socket(*conn, websocket::Side::kServer);
  TaskGroup listening(context());
  CancelSource client(context());
  const CancelHook interrupt(listening.context(), [&] { socket.SetDeadline(kExpired); });
  const ScopeExit close([&] {
    socket.Close();
    listening.Close();
  });
  if (!(*conn)->Write(*accepted)) return;
  // What the client sends means nothing, but reading answers its pings and shows when it has gone.
  listening.Spawn([&] {
    std::array<uint8_t, 256> ignored;
    while (socket.Read(ignored)) {
    }
    client.Cancel();
  });
  produce(client.context(), [&](const Value& message) {
    socket.SetWriteDeadline(After(kBodyTimeout));
    const Status written = socket.WriteText(JsonLine(message));
    // Nor of the pong that answers a ping long after, which the reader writes.
    socket.SetWriteDeadline(kNoDeadline);
    return written;
  });
}

}  // namespace kestrune::route
