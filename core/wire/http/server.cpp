#include "core/wire/http/server.h"

#include "base/scope_exit.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/head_text.h"
#include "core/wire/http/http1_body.h"
#include "core/wire/http/http2_session.h"

namespace kestrune::http {
namespace {

// How much of a body that the handler left unread is skipped to keep the connection, and how long.
constexpr size_t kMaxSkippedBody = 256 << 10;
constexpr Duration kSkipTimeout = 2s;

template <typename Inner>
class ExchangeOver : public LayerOver<Exchange, Inner> {
 public:
  ExchangeOver(const Context& ctx, std::shared_ptr<Inner> inner)
      : LayerOver<Exchange, Inner>(std::move(inner)), lifetime_(ctx) {}

  const Context& context() const override { return lifetime_.context(); }
  NetAddr RemoteAddr() const override { return this->inner_->RemoteAddr(); }
  Status CloseWrite() override { return this->WriteTrailers({}); }

  // False when the handler took the request into its own hands.
  bool Run(const Handler& handler) {
    {
      const CancelHook hook(context(), [this] { this->inner_->SetDeadline(kExpired); });
      handler(*this);
    }
    if (taken_) return false;
    // A body that a write broke off is not ended, which the client would take for the whole: over
    // HTTP/2 the stream is reset, and an HTTP/1 connection closes without the body's end.
    if (!responded_) {
      (void)this->RespondText(500, StatusText(500));
    } else if (!broken_off_) {
      (void)CloseWrite();
    }
    return true;
  }

 protected:
  void Cancel() { lifetime_.Cancel(); }
  Status NoteWritten(Status written) {
    broken_off_ = broken_off_ || !written;
    return written;
  }

  bool responded_ = false;
  bool taken_ = false;
  bool broken_off_ = false;

 private:
  CancelSource lifetime_;
};

class Http1Exchange final : public ExchangeOver<BufferedConn> {
 public:
  Http1Exchange(const Context& ctx, BufferedConnPtr conn, RequestHead request, Framing framing)
      : ExchangeOver(ctx, std::move(conn)),
        request_(std::move(request)),
        reader_(*inner_, framing),
        keep_alive_(request_.version == Version::kHttp11 &&
                    KeepsAlive(request_.version, request_.headers)) {}
  ~Http1Exchange() override { StopWatching(); }

  const RequestHead& request() const override { return request_; }
  Result<size_t> Read(MutableBytes buffer) override { return reader_.Read(buffer); }
  Status WaitReadable() override { return reader_.WaitReadable(); }

  Status WriteResponse(ResponseHead response) override {
    if (responded_) return Fail("http: the response has been written");
    response.version = Version::kHttp11;
    if (MayHaveBody(request_.method, response.status) && request_.version == Version::kHttp11 &&
        !response.headers.Has("Content-Length")) {
      response.headers.Set("Transfer-Encoding", "chunked");
    }
    keep_alive_ &= KeepsAlive(response.version, response.headers);
    if (!keep_alive_) response.headers.Set("Connection", "close");
    const Framing framing = TRY(ResponseFraming(request_.method, response));
    const Bytes head = TRY(Serialize(response));
    responded_ = true;
    writer_.emplace(*inner_, framing);
    const Status written = inner_->Write(head);
    // What follows a head that was cut short would be read as the rest of it.
    if (!written) keep_alive_ = false;
    return written;
  }

  Status Write(ByteView bytes) override {
    if (!responded_) TRY(WriteResponse({}));
    return request_.method == "HEAD" ? Status() : NoteWritten(writer_->Write(bytes));
  }

  Status WriteTrailers(Headers trailers) override {
    if (!responded_) TRY(WriteResponse({}));
    return writer_->Finish(trailers);
  }

  // Nothing more is read until the next request, so whatever comes is the end or that request.
  void EndWithClient() override {
    if (!reader_.finished() || taken_ || watcher_) return;
    watcher_.emplace(context());
    watcher_->Spawn([this] {
      if (const Status readable = inner_->WaitReadable(); !readable) {
        if (!readable.error().IsTimeout()) Cancel();
        return;
      }
      if (const auto next = inner_->Peek(1); !next && !next.error().IsTimeout()) Cancel();
    });
  }

  Result<StreamPtr> TakeOver() override {
    if (responded_) return Exchange::TakeOver();
    StopWatching();
    taken_ = true;
    inner_->SetDeadline(kNoDeadline);
    return inner_;
  }

  // Whether the connection is ready for another request.
  bool Finish() {
    StopWatching();
    inner_->SetReadDeadline(After(kSkipTimeout));
    const bool read_through = reader_.finished() || ReadAll(*this, kMaxSkippedBody);
    return read_through && keep_alive_ && writer_ && writer_->complete();
  }

 private:
  void StopWatching() {
    if (!watcher_) return;
    inner_->SetReadDeadline(kExpired);
    watcher_->Close();
    watcher_.reset();
    inner_->SetReadDeadline(kNoDeadline);
  }

  const RequestHead request_;
  BodyReader reader_;
  std::optional<BodyWriter> writer_;
  bool keep_alive_;
  std::optional<TaskGroup> watcher_;
};

class Http2Exchange final : public ExchangeOver<Http2Stream> {
 public:
  using ExchangeOver::ExchangeOver;
  // A handler that threw leaves a body that must not look complete.
  ~Http2Exchange() override {
    if (watcher_) watcher_->Close();
    if (!taken_) ended_ ? inner_->Close() : inner_->Reset();
  }

  // The client's reset ends the response, which a handler that only waits to write would not see.
  void EndWithClient() override {
    if (taken_ || watcher_) return;
    watcher_.emplace(context());
    watcher_->Spawn([this, &watching = watcher_->context()] {
      if (inner_->WaitOutputEnd(watching)) Cancel();
    });
  }

  const RequestHead& request() const override { return inner_->request(); }
  Result<size_t> Read(MutableBytes buffer) override { return inner_->Read(buffer); }
  Status WaitReadable() override { return inner_->WaitReadable(); }
  void Close() override { inner_->Reset(); }

  Status WriteResponse(ResponseHead response) override {
    if (responded_) return Fail("http: the response has been written");
    const bool has_body = MayHaveBody(request().method, response.status);
    TRY(inner_->WriteResponse(response, has_body));
    responded_ = true;
    ended_ = !has_body;
    return {};
  }

  Status Write(ByteView bytes) override {
    if (!responded_) TRY(WriteResponse({}));
    return request().method == "HEAD" ? Status() : NoteWritten(inner_->Write(bytes));
  }

  Status WriteTrailers(Headers trailers) override {
    if (!responded_) TRY(WriteResponse({}));
    if (std::exchange(ended_, true)) return {};
    return trailers.empty() ? inner_->CloseWrite() : inner_->WriteTrailers(std::move(trailers));
  }

  Http2StreamPtr TakeHttp2Stream() override {
    if (watcher_) watcher_->Close();
    watcher_.reset();
    taken_ = true;
    return inner_;
  }

 private:
  bool ended_ = false;
  std::optional<TaskGroup> watcher_;
};

// Looks no further than it takes to tell, since an HTTP/1 request may be shorter than the preface.
Result<bool> StartsWithHttp2Preface(BufferedConn& conn) {
  for (size_t size = 1; size <= kHttp2Preface.size(); ++size) {
    const ByteView start = TRY(conn.Peek(size));
    if (!kHttp2Preface.starts_with(AsText(start))) return false;
  }
  return true;
}

void ServeHttp2(const Context& ctx, StreamPtr conn, const Handler& handler,
                const ServerOptions& options) {
  const auto session = Http2Session::NewServer(
      std::move(conn), {.liveness = {.idle_timeout = options.idle_timeout}});
  const CancelHook hook(ctx, [&] { session->Close(); });
  TaskGroup requests(ctx);
  // Accepting goes on until the requests that were under way when it stopped have ended.
  const CancelHook stop(options.accepting, [&] { session->StopAccepting(); });
  while (const Result<Http2StreamPtr> stream = session->AcceptRequest()) {
    const auto serve = [&, stream = *stream] {
      Http2Exchange(requests.context(), stream).Run(handler);
    };
    if (!requests.Spawn(serve)) (*stream)->Reset();
  }
  requests.Close();
}

struct Http1Request {
  RequestHead head;
  Framing framing;
};

Result<Http1Request> ReadRequest(BufferedConn& conn) {
  RequestHead head = TRY(ReadRequestHead(conn));
  const Framing framing = TRY(RequestFraming(head));
  if (!framing.empty() && head.headers.HasToken("Expect", "100-continue")) {
    TRY(conn.Write(AsBytes("HTTP/1.1 100 Continue\r\n\r\n")));
  }
  return Http1Request{std::move(head), framing};
}

void Refuse(const BufferedConnPtr& conn, const Error& reason) {
  if (reason.IsTimeout() || reason.Is(kErrEof) || reason.Is(kErrCanceled)) return;
  const int status = reason.Is(kErrMessageTooLong) ? 431 : 400;
  conn->SetDeadline(After(kSkipTimeout));
  Http1Exchange refusal({}, conn, {.version = Version::kHttp10}, {Framing::kUntilClose});
  // Closing with input unread would reset the connection, and the refusal with it.
  if (refusal.RespondText(status, StatusText(status)) && conn->CloseWrite()) refusal.Finish();
}

void ServeHttp1(const Context& ctx, const BufferedConnPtr& conn, const Handler& handler,
                const ServerOptions& options) {
  ScopeExit close([&] { conn->Close(); });
  for (Duration patience = options.head_timeout;; patience = options.idle_timeout) {
    Result<Http1Request> request =
        SetupContextForConn(ctx.WithTimeout(patience), *conn, [&]() -> Result<Http1Request> {
          const CancelHook stop(options.accepting, [&] { conn->SetReadDeadline(kExpired); });
          // A request may be buffered already, which no deadline holds back.
          if (options.accepting.IsDone()) return Fail(kErrCanceled);
          return ReadRequest(*conn);
        });
    if (!request) return Refuse(conn, request.error());
    Http1Exchange exchange(ctx, conn, std::move(request->head), request->framing);
    if (!exchange.Run(handler)) return close.Dismiss();
    if (!exchange.Finish()) return;
  }
}

}  // namespace

Status Exchange::Respond(ResponseHead response, std::string_view body, TimePoint deadline) {
  if (MayHaveBody("GET", response.status)) {
    response.headers.Set("Content-Length", std::to_string(body.size()));
  }
  if (deadline == kNoDeadline) return WriteWhole(std::move(response), body);
  SetWriteDeadline(deadline);
  const Status written = WriteWhole(std::move(response), body);
  SetWriteDeadline(kNoDeadline);
  return written;
}

Status Exchange::WriteWhole(ResponseHead response, std::string_view body) {
  TRY(WriteResponse(std::move(response)));
  if (!body.empty()) TRY(Write(AsBytes(body)));
  return CloseWrite();
}

Status Exchange::RespondText(int status, std::string_view message, TimePoint deadline) {
  const Headers headers = {{"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"}};
  return Respond({.status = status, .headers = headers}, fmt::format("{}\n", message), deadline);
}

void ServeConn(const Context& ctx, StreamPtr stream, const Handler& handler,
               const ServerOptions& options) {
  const BufferedConnPtr conn = NewBufferedConn(std::move(stream));
  const Result<bool> http2 = SetupContextForConn(ctx.WithTimeout(options.head_timeout), *conn,
                                                 [&] { return StartsWithHttp2Preface(*conn); });
  if (!http2) return conn->Close();
  *http2 ? ServeHttp2(ctx, conn, handler, options) : ServeHttp1(ctx, conn, handler, options);
}

}  // namespace kestrune::http
