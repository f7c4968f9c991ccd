#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_server.h"

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "core/Corvane/transport/sudoku/kip.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/half_pipe.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/request_disguise.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task.h"
#include "core/runtime/timer.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/http/head_text.h"
#include "core/wire/http/http1_body.h"
#include "core/wire/websocket/conn.h"
#include "core/wire/websocket/upgrade.h"

namespace kestrune::sudoku {
namespace {

constexpr Duration kHeaderTimeout = 5s;
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxPush = 1 << 20;
// A poll answer's line holds a read in Base64, and a reader may refuse lines of 64 KiB. A stream's
// writes go out as chunks of this much at most.
constexpr size_t kPollRead = 32 << 10;
constexpr size_t kStreamChunk = 256 << 10;
// On a stream's Close, the answer's last chunk and the write under way have this long.
constexpr Duration kCloseFlushTimeout = 1s;

constexpr std::string_view kPullHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
    "chunked\r\nTrailer: X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: "
    "no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

// One chunk of a chunked body.
Status WriteChunk(Stream& conn, ByteView data) {
  const std::string size = fmt::format("{:x}\r\n", data.size());
  return WriteParts(conn, {AsBytes(size), data, AsBytes("\r\n")});
}

// The pieces as chunks of kStreamChunk at most, each in one write; nothing for no bytes, since an
// empty chunk would end the body.
Status WriteChunks(Stream& conn, std::span<const ByteView> pieces) {
  std::vector<ByteView> parts;
  size_t size = 0;
  const auto send = [&] {
    const std::string line = fmt::format("{:x}\r\n", size);
    parts.insert(parts.begin(), AsBytes(line));
    parts.push_back(AsBytes("\r\n"));
    const Status written = conn.WriteParts(parts);
    parts.clear();
    size = 0;
    return written;
  };
  for (ByteView piece : pieces) {
    while (!piece.empty()) {
      const size_t taken = std::min(piece.size(), kStreamChunk - size);
      parts.push_back(piece.first(taken));
      piece = piece.subspan(taken);
      size += taken;
      if (size == kStreamChunk) TRY(send());
    }
  }
  return size > 0 ? send() : Status();
}

// Reads at most `limit` bytes of a body; more is kErrMessageTooLong.
Result<Bytes> ReadBody(http::BodyReader& body, size_t limit) {
  Bytes all;
  std::array<uint8_t, 32 << 10> piece;
  while (true) {
    const Result<size_t> got = body.Read(piece);
    if (!got) {
      if (got.error().Is(kErrEof)) return all;
      return Fail(got.error());
    }
    if (all.size() + *got > limit) return Fail(kErrMessageTooLong);
    all.insert(all.end(), piece.begin(), piece.begin() + ptrdiff_t(*got));
  }
}

// One request that carries the uplink in its body and the downlink in its answer's chunks.
class BodyConn final : public StreamLayerOver<BufferedConn> {
 public:
  BodyConn(BufferedConnPtr conn, const http::Framing& framing)
      : StreamLayerOver(conn),
        reader_(*conn, framing),
        writer_(std::make_unique<http::BodyWriter>(*conn, http::Framing{http::Framing::kChunked})) {
  }

  Result<size_t> Read(MutableBytes buffer) override { return reader_.Read(buffer); }
  Status WaitReadable() override { return reader_.WaitReadable(); }
  Status Write(ByteView bytes) override {
    const std::lock_guard lock(mutex_);
    if (!writer_) return Fail(kErrClosedPipe);
    return writer_->Write(bytes);
  }
  Status CloseWrite() override {
    TRY(Finish());
    const Status closed = inner_->CloseWrite();
    return closed || closed.error().Is(kErrUnsupported) ? Status() : closed;
  }
  // The last chunk goes first, for a while at most: a write that waits on a client which never
  // reads holds the writer's turn, which Finish takes.
  void Close() override {
    inner_->SetWriteDeadline(After(kCloseFlushTimeout));
    (void)Finish();
    inner_->Close();
  }
  // Without the last chunk, which would tell the client that the answer came whole.
  void Abort() override { inner_->Abort(); }

 private:
  Status Finish() {
    const std::lock_guard lock(mutex_);
    if (!writer_) return {};
    const Status finished = writer_->Finish();
    writer_.reset();
    return finished;
  }

  http::BodyReader reader_;
  Mutex mutex_;
  std::unique_ptr<http::BodyWriter> writer_;
};

constexpr std::string_view kSingleRequestHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
    "chunked\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: "
    "keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

}  // namespace

struct TunnelServer::Request {
  std::string header;  // as it came
  std::string method;
  std::string target;
  std::map<std::string, std::string, std::less<>> headers;
  std::string path;  // below the root
  bool under_root = false;
  Query query;

  std::string_view Header(std::string_view name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string_view() : std::string_view(found->second);
  }
  Result<http::Framing> Framing() const {
    http::RequestHead head;
    head.method = method;
    for (const auto& [name, value] : headers) head.headers.Add(name, value);
    return http::RequestFraming(head);
  }
  std::string TokenValue() const {
    const std::string_view header = Header("authorization");
    return !Trim(header).empty() ? std::string(header) : query.Get("auth");
  }
};

std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions options) {
  return std::make_shared<TunnelServer>(std::move(options));
}

TunnelServer::TunnelServer(TunnelServerOptions options)
    : options_([&] {
        options.mode = NormalizeTunnelMode(options.mode);
        options.path_root = NormalizePathRoot(options.path_root);
        if (options.pull_timeout <= 0s) options.pull_timeout = 10s;
        if (options.push_timeout <= 0s) options.push_timeout = 30s;
        if (options.write_timeout <= 0s) options.write_timeout = 30s;
        if (options.session_ttl <= 0s) options.session_ttl = 120s;
        return options;
      }()),
      auth_(TunnelAuth::New(options_.key)) {}

// No request can reach the sessions left now, so their tunnels end.
TunnelServer::~TunnelServer() {
  for (const auto& [key, session] : sessions_) session->conn->Close();
}

size_t TunnelServer::SessionCount() const {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

Result<Handled> TunnelServer::HandleConn(const StreamPtr& raw) {
  if (!raw) return Fail("nil conn");
  const auto conn = std::make_shared<BufferedConn>(raw);
  raw->SetReadDeadline(After(kHeaderTimeout));
  const Handled pass{HandleResult::kPassThrough, conn};
  const Result<MutableBytes> start = conn->Peek(4);
  if (!start) {
    raw->SetReadDeadline(kNoDeadline);
    if (conn->Buffered() == 0) return Fail(start.error());
    return pass;
  }
  if (!LooksLikeHTTPRequestStart(*start)) {
    raw->SetReadDeadline(kNoDeadline);
    return pass;
  }
  // The whole header, still unread, so that a connection handed back loses nothing.
  size_t header_size = 0;
  while (header_size == 0) {
    const std::string_view seen = AsText(conn->PeekBuffered());
    size_t line_start = 0;
    for (size_t end; (end = seen.find('\n', line_start)) != std::string_view::npos;) {
      if (end + 1 - line_start > kMaxLine) break;
      const std::string_view line = seen.substr(line_start, end + 1 - line_start);
      line_start = end + 1;
      if (line_start > 1 && (line == "\r\n" || line == "\n")) {
        header_size = line_start;
        break;
      }
    }
    if (header_size > 0) break;
    const bool too_long = seen.size() - line_start > kMaxLine || seen.size() > kMaxDisguiseHeader;
    if (too_long || !conn->ReadOnce()) {
      raw->SetReadDeadline(kNoDeadline);
      return pass;
    }
  }
  raw->SetReadDeadline(kNoDeadline);

  Request request;
  request.header = std::string(AsText(conn->PeekBuffered().first(header_size)));
  const std::string& header = request.header;
  std::vector<std::string_view> lines = Split(header, "\n");
  const std::vector<std::string_view> parts = Split(Trim(lines[0], "\r\n"), " ", 3);
  if (parts.size() < 3) return pass;
  request.method = ToUpper(Trim(parts[0]));
  request.target = std::string(parts[1]);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = Trim(lines[i], "\r\n");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ToLower(Trim(line.substr(0, colon)));
    if (!name.empty()) request.headers.emplace(name, Trim(line.substr(colon + 1)));
  }
  const Result<Url> url = Url::Parse(request.target);
  if (url) {
    const std::optional<std::string> stripped = StripPathRoot(options_.path_root, url->Path());
    request.under_root = stripped && IsTunnelPath(*stripped);
    if (stripped) request.path = *stripped;
    request.query = url->ParseQuery();
  }

  std::string mode = ToLower(Trim(request.Header("x-sudoku-tunnel")));
  if (mode.empty() && auth_ && request.under_root) {
    const uint64_t now = UnixSeconds();
    const std::string value = request.TokenValue();
    const bool stream = auth_->Verify(value, "stream", request.method, request.path, now);
    const bool poll = auth_->Verify(value, "poll", request.method, request.path, now);
    if (stream != poll) mode = stream ? "stream" : "poll";
  }
  if (mode.empty()) return pass;
  const bool served = options_.mode == mode || (options_.mode == "auto" && mode != "legacy");
  if (!served || (mode != "stream" && mode != "poll" && mode != "ws")) return Refuse(conn, 404);
  if (!url) return Refuse(conn, 400);
  if (!request.under_root) return Refuse(conn, 404);
  if (auth_ &&
      !auth_->Verify(request.TokenValue(), mode, request.method, request.path, UnixSeconds())) {
    return Refuse(conn, 404);
  }
  conn->Discard(header_size);
  if (mode == "ws") return ServeWebSocket(conn, request);
  return ServeSessions(conn, request, mode);
}

Handled TunnelServer::Answer(const BufferedConnPtr& conn, int status) {
  const auto body = [status]() -> std::string_view {
    switch (status) {
      case 400:
        return "bad request";
      case 403:
        return "forbidden";
      case 404:
        return "not found";
      case 410:
        return "gone";
      case 413:
        return "too large";
      case 500:
        return "internal error";
      default:
        return "OK";
    }
  };
  (void)conn->Write(AsBytes(StatusAnswer(status, body())));
  conn->Close();
  return {};
}

Handled TunnelServer::Refuse(const BufferedConnPtr& conn, int status) {
  if (options_.pass_through_on_reject) return {HandleResult::kPassThrough, conn, true};
  return Answer(conn, status);
}

Handled TunnelServer::ServeSessions(const BufferedConnPtr& conn, const Request& request,
                                    std::string_view mode) {
  const std::string token = request.query.Get("token");
  if (request.method == "GET") {
    if (token.empty()) {
      return request.path == kSessionPath ? Authorize(conn, request) : Answer(conn, 400);
    }
    if (request.path != kPullPath) return Answer(conn, 400);
    return Pull(conn, token, mode);
  }
  if (request.method == "POST" && !token.empty() && request.path == kPushPath) {
    if (request.query.Get("close") == "1") {
      CloseSession(token, /*broke=*/!UplinkClosed(token));
      return Answer(conn, 200);
    }
    if (request.query.Get("fin") == "1") {
      HalfClose(token, true);
      return Answer(conn, 200);
    }
    return Push(conn, request, token, mode);
  }
  if (request.method == "POST" && mode == "stream") return SingleRequest(conn, request);
  return Answer(conn, 400);
}

Handled TunnelServer::RefuseEarly(const BufferedConnPtr& conn, const Request& request, int status) {
  if (!options_.pass_through_on_reject) return Answer(conn, status);
  return {HandleResult::kPassThrough, std::make_shared<BufferedConn>(conn, AsBytes(request.header)),
          true};
}

Result<PreparedEarlyHandshake> TunnelServer::Prepare(const Request& request, int& refusal) {
  const std::string ed(Trim(request.query.Get("ed")));
  if (ed.empty()) return PreparedEarlyHandshake{};
  const Result<Bytes> payload = Base64Decode(ed, Base64::kRawUrl);
  refusal = 400;
  if (!payload) return Fail(payload.error());
  if (!options_.prepare_early || payload->empty()) return PreparedEarlyHandshake{};
  refusal = 404;
  return options_.prepare_early(*payload);
}

Handled TunnelServer::Authorize(const BufferedConnPtr& conn, const Request& request) {
  int refusal = 0;
  const Result<PreparedEarlyHandshake> early = Prepare(request, refusal);
  if (!early) return RefuseEarly(conn, request, refusal);
  auto [tunnel_half, session_end] = NewHalfPipe();
  StreamPtr tunnel_end = tunnel_half;
  if (early->wrap) {
    const Result<StreamPtr> wrapped = early->wrap(tunnel_end);
    if (!wrapped) {
      tunnel_end->Close();
      session_end->Close();
      return Answer(conn, 500);
    }
    tunnel_end = std::make_shared<EarlyHandshakeConn>(*wrapped, early->user_hash);
  }
  const std::string token = NewSessionToken();
  const auto session = std::make_shared<Session>(session_end, reapers_.context());
  {
    const std::lock_guard lock(mutex_);
    sessions_[SessionKey(token)] = session;
  }
  ReapLater(SessionKey(token), session->gone.context());
  const std::string body = AuthorizeBody(token, early->response);
  (void)conn->Write(AsBytes(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: "
      "no-store\r\nPragma: no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body)));
  conn->Close();
  return {HandleResult::kTunnel, tunnel_end};
}

Handled TunnelServer::SingleRequest(const BufferedConnPtr& conn, const Request& request) {
  const Result<http::Framing> framing = request.Framing();
  if (!framing || !conn->Write(AsBytes(kSingleRequestHead))) {
    conn->Close();
    return {};
  }
  return {HandleResult::kTunnel, std::make_shared<BodyConn>(conn, *framing)};
}

Handled TunnelServer::Pull(const BufferedConnPtr& conn, const std::string& token,
                           std::string_view mode) {
  const std::shared_ptr<Session> session = Find(token);
  if (!session) return Answer(conn, 403);
  // A client that stops reading would hold this task, and the connection, for good.
  conn->SetWriteDeadline(After(options_.write_timeout));
  if (!conn->Write(AsBytes(kPullHead))) {
    conn->Close();
    return {};
  }
  // Downlink that keeps flowing keeps the session alive.
  const auto active = [&] {
    const std::lock_guard lock(mutex_);
    session->last_active = Now();
  };
  const AnswerEnd end = mode == "poll" ? PollAnswer(*conn, *session->conn, active)
                                       : StreamAnswer(*conn, *session->conn, active);
  conn->SetWriteDeadline(After(options_.write_timeout));
  switch (end) {
    case AnswerEnd::kEnded:
      HalfClose(token, false);
      (void)conn->Write(AsBytes(fmt::format("0\r\n{}: 1\r\n\r\n", kStreamEofTrailer)));
      break;
    case AnswerEnd::kIdle:
      (void)conn->Write(AsBytes("0\r\n\r\n"));
      break;
    case AnswerEnd::kClosed:
      CloseSession(token);
      (void)conn->Write(AsBytes("0\r\n\r\n"));
      break;
    case AnswerEnd::kBroken:
      CloseSession(token, /*broke=*/true);
      break;
  }
  conn->Close();
  return {};
}

TunnelServer::AnswerEnd TunnelServer::PollAnswer(Stream& conn, HalfPipeConn& pipe,
                                                 const std::function<void()>& active) {
  Buffer buffer(kPollRead);
  AnswerEnd end = AnswerEnd::kBroken;
  while (true) {
    pipe.SetReadDeadline(After(options_.pull_timeout));
    const Result<size_t> got = pipe.Read(buffer.span());
    conn.SetWriteDeadline(After(options_.write_timeout));
    if (got) {
      if (!WriteChunk(conn, AsBytes(Base64Encode(buffer.view().first(*got)) + "\n"))) break;
      active();
      continue;
    }
    if (got.error().IsTimeout()) {
      end = WriteChunk(conn, AsBytes("\n")) ? AnswerEnd::kIdle : AnswerEnd::kBroken;
    } else {
      end = got.error().Is(kErrEof) ? AnswerEnd::kEnded : AnswerEnd::kClosed;
    }
    break;
  }
  pipe.SetReadDeadline(kNoDeadline);
  return end;
}

// The session's writer puts its writes into the answer itself, as chunks.
TunnelServer::AnswerEnd TunnelServer::StreamAnswer(Stream& conn, HalfPipeConn& pipe,
                                                   const std::function<void()>& active) {
  bool broken = false;
  const PipeSink sink{conn, [&](std::span<const ByteView> pieces) {
                        const Status written = WriteChunks(conn, pieces);
                        if (!written) {
                          broken = true;
                          return written;
                        }
                        active();
                        return Status();
                      }};
  const Status lent = pipe.Lend(sink, options_.pull_timeout);
  if (broken) return AnswerEnd::kBroken;
  if (lent.error().Is(kErrEof)) return AnswerEnd::kEnded;
  // An answer that a later pull takes over from ends as one with nothing to send.
  return lent.error().IsTimeout() || lent.error().Is(kErrLentElsewhere) ? AnswerEnd::kIdle
                                                                        : AnswerEnd::kClosed;
}

Handled TunnelServer::Push(const BufferedConnPtr& conn, const Request& request,
                           const std::string& token, std::string_view mode) {
  const std::shared_ptr<Session> session = Find(token);
  if (!session) return Answer(conn, 403);
  const Result<http::Framing> framing = request.Framing();
  if (!framing) return Answer(conn, 400);
  http::BodyReader reader(*conn, *framing);
  // A body that stops coming would hold this connection for good.
  conn->SetReadDeadline(After(options_.push_timeout));
  const Result<Bytes> body = ReadBody(reader, kMaxPush);
  if (!body) return Answer(conn, body.error().Is(kErrMessageTooLong) ? 413 : 400);
  const auto deliver = [&](ByteView piece) {
    session->conn->SetWriteDeadline(After(options_.push_timeout));
    const Status written = session->conn->Write(piece);
    session->conn->SetWriteDeadline(kNoDeadline);
    return written;
  };
  if (mode == "poll") {
    for (const std::string_view line : Split(AsText(*body), "\n")) {
      const std::string_view text = Trim(line);
      if (text.empty()) continue;
      const Result<Bytes> piece = Base64Decode(text);
      if (!piece) return Answer(conn, 400);
      if (piece->empty()) continue;
      if (!deliver(*piece)) {
        CloseSession(token);
        return Answer(conn, 410);
      }
    }
  } else if (!body->empty() && !deliver(*body)) {
    CloseSession(token);
    return Answer(conn, 410);
  }
  return Answer(conn, 200);
}

Handled TunnelServer::ServeWebSocket(const BufferedConnPtr& conn, const Request& request) {
  const auto has = [&](std::string_view name, std::string_view item) {
    for (const std::string_view each : Split(request.Header(name), ",")) {
      if (ToLower(Trim(each)) == item) return true;
    }
    return false;
  };
  if (request.path != "/ws") return Answer(conn, 404);
  if (request.method != "GET" || !has("upgrade", "websocket") || !has("connection", "upgrade")) {
    return Answer(conn, 400);
  }
  int refusal = 0;
  const Result<PreparedEarlyHandshake> early = Prepare(request, refusal);
  if (!early) return RefuseEarly(conn, request, refusal);
  http::RequestHead head;
  head.headers.Set("Sec-WebSocket-Key", std::string(request.Header("sec-websocket-key")));
  head.headers.Set("Upgrade", "websocket");
  head.headers.Set("Connection", "Upgrade");
  http::ResponseHead response = websocket::AcceptResponse(head);
  if (!early->response.empty()) {
    response.headers.Set(std::string(kEarlyHeader), Base64Encode(early->response, Base64::kRawUrl));
  }
  const Result<Bytes> answer = http::Serialize(response);
  if (!answer || !conn->Write(*answer)) {
    conn->Close();
    return {};
  }
  StreamPtr tunnel = std::make_shared<websocket::Conn>(conn, websocket::Side::kServer);
  if (early->wrap) {
    const Result<StreamPtr> wrapped = early->wrap(tunnel);
    if (!wrapped) {
      tunnel->Close();
      return {};
    }
    tunnel = std::make_shared<EarlyHandshakeConn>(*wrapped, early->user_hash);
  }
  return {HandleResult::kTunnel, tunnel};
}

// The table is keyed by a digest of the token, which is the session's credential: a lookup by the
// token itself would tell a stranger timing his guesses how much of one he has right.
std::string TunnelServer::SessionKey(std::string_view token) {
  const Bytes digest = crypto::Digest(crypto::Hash::kSha256, {AsBytes(token)});
  return std::string(AsText(digest));
}

std::shared_ptr<TunnelServer::Session> TunnelServer::Find(const std::string& token) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(SessionKey(token));
  if (found == sessions_.end()) return nullptr;
  found->second->last_active = Now();
  return found->second;
}

bool TunnelServer::UplinkClosed(const std::string& token) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(SessionKey(token));
  return found != sessions_.end() && found->second->uplink_closed;
}

void TunnelServer::CloseSession(const std::string& token, bool broke) {
  std::shared_ptr<Session> session;
  {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(SessionKey(token));
    if (found == sessions_.end()) return;
    session = found->second;
    sessions_.erase(found);
  }
  session->gone.Cancel();
  if (broke) {
    session->conn->Abort();
  } else {
    session->conn->Close();
  }
}

void TunnelServer::HalfClose(const std::string& token, bool uplink) {
  StreamPtr end_uplink;
  std::shared_ptr<Session> ended;
  {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(SessionKey(token));
    if (found == sessions_.end()) return;
    Session& session = *found->second;
    session.last_active = Now();
    if (uplink) {
      if (!session.uplink_closed) end_uplink = session.conn;
      session.uplink_closed = true;
    } else {
      session.downlink_closed = true;
    }
    if (session.uplink_closed && session.downlink_closed) {
      ended = found->second;
      sessions_.erase(found);
    }
  }
  if (ended) ended->gone.Cancel();
  if (end_uplink && !end_uplink->CloseWrite()) end_uplink->Close();
}

void TunnelServer::ReapLater(std::string key, const Context& gone) {
  const std::weak_ptr<TunnelServer> weak = weak_from_this();
  reapers_.Spawn([weak, ctx = gone, key = std::move(key), ttl = options_.session_ttl] {
    Duration wait = ttl;
    while (true) {
      if (!Sleep(ctx, wait)) return;
      const auto server = weak.lock();
      if (!server) return;
      std::shared_ptr<Session> expired;
      {
        const std::lock_guard lock(server->mutex_);
        const auto found = server->sessions_.find(key);
        if (found == server->sessions_.end()) return;
        const Duration idle = Now() - found->second->last_active;
        if (idle < ttl) {
          wait = std::max<Duration>(ttl - idle, 50ms);
          continue;
        }
        expired = found->second;
        server->sessions_.erase(found);
      }
      // A client that went silent for so long has gone: what it sent is no whole.
      expired->conn->Abort();
      return;
    }
  });
}

}  // namespace kestrune::sudoku
