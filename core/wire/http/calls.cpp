/*
 * Carries one request and its response over an HTTP/1 connection or an HTTP/2 stream, behind the
 * same Call interface. The start functions send the head; the caller then writes the body, ends it
 * with CloseWrite, and reads the response. Each call tracks whether both directions are through,
 * which decides if an HTTP/1 connection is handed on for reuse, and if an HTTP/2 stream is closed
 * or reset. BindCall wraps either kind so that the end of a context ends its waits.
 */
#include "core/wire/http/calls.h"

#include <atomic>

#include "core/wire/http/head_text.h"
#include "core/wire/http/http1_body.h"

namespace kestrune::http {
namespace {

// Eight are passed over, and the ninth fails the call.
constexpr int kMaxInterimResponses = 8;

template <typename Inner>
class CallOver : public LayerOver<Call, Inner> {
 public:
  using LayerOver<Call, Inner>::LayerOver;
  NetAddr RemoteAddr() const override { return this->inner_->RemoteAddr(); }
};

class Http1Call final : public CallOver<BufferedConn> {
 public:
  // A request with empty framing counts as sent from the start, so its connection can be reused
  // without a CloseWrite.
  Http1Call(BufferedConnPtr conn, const RequestHead& request, const Framing& framing,
            std::function<void(BufferedConnPtr)> reuse)
      : CallOver(std::move(conn)),
        method_(request.method),
        keep_alive_(KeepsAlive(Version::kHttp11, request.headers)),
        writer_(*inner_, framing),
        sent_(framing.empty()),
        reuse_(std::move(reuse)) {}

  // Only now can nobody touch the connection through this call any more.
  ~Http1Call() override {
    if (!IsReusable()) return;
    // A deadline set for this call, perhaps one that has already expired, must not reach the next
    // call on the connection.
    inner_->SetDeadline(kNoDeadline);
    reuse_(inner_);
  }

  Result<ResponseHead> ReadResponse() override {
    // Once the reader exists the head is final, and later calls give the stored one. 101 is the
    // one status below 200 that ends the loop, since no other head follows it.
    while (!reader_) {
      response_ = TRY(ReadResponseHead(*inner_));
      if (response_.status < 200 && response_.status != 101) {
        if (++interim_responses_ > kMaxInterimResponses) return Fail("too many 1xx responses");
        continue;
      }
      const Framing framing = TRY(ResponseFraming(method_, response_));
      keep_alive_ &= response_.status != 101 && KeepsAlive(response_.version, response_.headers);
      reader_.emplace(*inner_, framing);
      // A response without a body may be complete with its head, and then nobody need call Read
      // before the connection can be reused.
      NoteProgress();
    }
    return response_;
  }

  Result<size_t> Read(MutableBytes buffer) override {
    if (!reader_) TRY(ReadResponse());
    Result<size_t> count = reader_->Read(buffer);
    NoteProgress();
    return count;
  }

  Status WaitReadable() override {
    if (!reader_) {
      TRY(inner_->WaitReadable());
      TRY(ReadResponse());
    }
    return reader_->WaitReadable();
  }
  Headers Trailers() const override { return reader_ ? reader_->trailers() : Headers(); }
  Status Write(ByteView bytes) override { return writer_.Write(bytes); }

  Status CloseWrite() override {
    TRY(writer_.Finish());
    sent_ = true;
    return {};
  }

  // A connection fit for reuse stays open here, and the destructor hands it on. Otherwise closed_
  // is set first, so that the destructor can't hand on a closed connection.
  void Close() override {
    if (IsReusable()) return;
    closed_ = true;
    inner_->Close();
  }

 private:
  // Bytes left over after the response belong to no request, and the next call would take them for
  // its own response, so they rule out reuse.
  void NoteProgress() { received_ = keep_alive_ && reader_->finished() && inner_->Buffered() == 0; }
  bool IsReusable() const { return sent_ && received_ && !closed_; }

  const std::string method_;
  bool keep_alive_;
  int interim_responses_ = 0;
  ResponseHead response_;
  std::optional<BodyReader> reader_;
  BodyWriter writer_;
  std::atomic<bool> sent_;
  std::atomic<bool> received_ = false;
  std::atomic<bool> closed_ = false;
  const std::function<void(BufferedConnPtr)> reuse_;
};

class Http2Call final : public CallOver<Http2Stream> {
 public:
  Http2Call(Http2StreamPtr stream, bool has_body) : CallOver(std::move(stream)), sent_(!has_body) {}
  ~Http2Call() override { Close(); }

  Result<ResponseHead> ReadResponse() override { return inner_->ReadResponse(); }
  Headers Trailers() const override { return inner_->Trailers(); }
  Result<size_t> Read(MutableBytes buffer) override {
    Result<size_t> count = inner_->Read(buffer);
    // Only the end itself counts, not the last byte. A caller that reads exactly the body's length
    // and stops there still resets the stream on Close.
    if (!count && count.error().Is(kErrEof)) received_ = true;
    return count;
  }
  Status WaitReadable() override { return inner_->WaitReadable(); }
  Status Write(ByteView bytes) override { return inner_->Write(bytes); }

  Status CloseWrite() override {
    sent_ = true;
    return inner_->CloseWrite();
  }

  // An unfinished body must not look complete to the server, and a response left unread is one
  // that the server should stop sending.
  void Close() override { sent_&& received_ ? inner_->Close() : inner_->Reset(); }

 private:
  std::atomic<bool> sent_;
  std::atomic<bool> received_ = false;
};

class BoundCall final : public CallOver<Call> {
 public:
  BoundCall(const Context& ctx, CallPtr call) : CallOver(std::move(call)), ctx_(ctx) {
    inner_->SetDeadline(ctx.deadline());
    // The expired deadline wakes a task that is blocked in the call, and Explained then turns its
    // time-out into the context's error.
    hook_.emplace(ctx, [this] { inner_->SetDeadline(kExpired); });
  }

  Result<ResponseHead> ReadResponse() override { return Explained(inner_->ReadResponse()); }
  Headers Trailers() const override { return inner_->Trailers(); }
  Result<size_t> Read(MutableBytes buffer) override { return Explained(inner_->Read(buffer)); }
  Status WaitReadable() override { return Explained(inner_->WaitReadable()); }
  Status Write(ByteView bytes) override { return Explained(inner_->Write(bytes)); }
  Status CloseWrite() override { return Explained(inner_->CloseWrite()); }

 private:
  template <typename T>
  Result<T> Explained(Result<T> result) const {
    // Check replaces the time-out only when the context has ended. One that comes from a shorter
    // deadline, such as a limit on the response's head, stays a time-out.
    if (!result && result.error().IsTimeout()) TRY(ctx_.Check());
    return result;
  }

  const Context ctx_;
  // Declared last and so destroyed first, while the inner_ that its callback uses still exists.
  std::optional<CancelHook> hook_;
};

}  // namespace

Result<CallPtr> StartHttp1Call(BufferedConnPtr conn, RequestHead request, bool has_body,
                               std::function<void(BufferedConnPtr)> reuse) {
  request.version = Version::kHttp11;
  if (has_body && !request.headers.Has("Content-Length")) {
    // The framing and the written head are both derived from these headers, so this must come
    // before either.
    request.headers.Set("Transfer-Encoding", "chunked");
  }
  const Framing framing = TRY(RequestFraming(request));
  const Bytes head = TRY(Serialize(request));
  // Written before the call exists: a failure here gives no call at all, by which the client knows
  // that the request was not started.
  TRY(conn->Write(head));
  return std::make_shared<Http1Call>(std::move(conn), request, framing, std::move(reuse));
}

Result<CallPtr> StartHttp2Call(Http2Session& session, const RequestHead& request, bool has_body) {
  Http2StreamPtr stream = TRY(session.OpenRequest(request, has_body));
  return std::make_shared<Http2Call>(std::move(stream), has_body);
}

CallPtr BindCall(const Context& ctx, CallPtr call) {
  return std::make_shared<BoundCall>(ctx, std::move(call));
}

}  // namespace kestrune::http
