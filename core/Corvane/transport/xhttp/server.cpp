#include "core/Corvane/transport/xhttp/server.h"

#include <charconv>
#include <unordered_map>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/transport/xhttp/upload_queue.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/runtime/timer.h"

namespace kestrune::xhttp {
namespace {

// Sessions whose download has not come yet, at most: each may hold buffered posts.
constexpr size_t kMaxPendingSessions = 1024;
// What the posts of those sessions may hold in all. Nobody has shown who they are before the two
// halves of a session meet, and the path that leads here is no secret.
constexpr size_t kMaxPendingBytes = 64 << 20;
constexpr Duration kConnectTimeout = 30s;

// The exchange of one request as a stream that outlives it: once the request is over, calls fail.
// Close and the deadlines never wait, so that hooks and closers from any task may call them.
class ExchangeStream final : public Stream {
 public:
  explicit ExchangeStream(http::Exchange& exchange) : exchange_(&exchange) {}

  Result<size_t> Read(MutableBytes buffer) override {
    const Use use(*this);
    Result<size_t> read = use.exchange == nullptr ? Fail(kErrClosed) : use.exchange->Read(buffer);
    if (!read && broken_.load() && read.error().Is(kErrClosed)) return Fail(kErrConnectionReset);
    return read;
  }
  Status WaitReadable() override {
    const Use use(*this);
    if (use.exchange == nullptr) return {};
    return use.exchange->WaitReadable();
  }
  Status Write(ByteView bytes) override {
    const Use use(*this);
    if (use.exchange == nullptr || closed_.load()) return Fail(kErrClosed);
    return use.exchange->Write(bytes);
  }
  // Ends the response, as the writer may.
  Status CloseWrite() override {
    const Use use(*this);
    if (use.exchange == nullptr || closed_.load()) return Fail(kErrClosed);
    return use.exchange->CloseWrite();
  }
  void Close() override { End(/*broke=*/false); }
  void Abort() override { End(/*broke=*/true); }
  // Closes a stream whose writes fail with `error`: unless that is this end's own close, the
  // client is gone, and a read that the close ends, or that comes after it, takes the request's
  // body for no whole, as a read of the client's reset would.
  void CloseFailed(const Error& error) {
    if (!error.Is(kErrClosed)) broken_ = true;
    Close();
  }
  void SetReadDeadline(TimePoint deadline) override {
    std::lock_guard lock(mutex_);
    if (exchange_ != nullptr) exchange_->SetReadDeadline(deadline);
  }
  void SetWriteDeadline(TimePoint deadline) override {
    std::lock_guard lock(mutex_);
    if (exchange_ != nullptr) exchange_->SetWriteDeadline(deadline);
  }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }

  // Until the stream is closed or the request ends; afterwards the exchange is let go, once the
  // calls that it woke have left it.
  void WaitAndRelease() {
    (void)done_.Wait(exchange_->context());
    std::unique_lock lock(mutex_);
    exchange_->Close();
    left_.Wait(lock, [&] { return users_ == 0; });
    exchange_ = nullptr;
  }

  NetAddr local_, remote_;

 private:
  // Over HTTP/1.1 and HTTP/2 an exchange that is closed aborts its response as well; over HTTP/3
  // only one that is aborted does.
  void End(bool broke) {
    closed_ = true;
    done_.Set();
    std::lock_guard lock(mutex_);
    if (exchange_ != nullptr) broke ? exchange_->Abort() : exchange_->Close();
  }

  // Holds the exchange for a call that may wait.
  struct Use {
    explicit Use(ExchangeStream& stream) : stream(stream) {
      std::lock_guard lock(stream.mutex_);
      exchange = stream.exchange_;
      if (exchange != nullptr) ++stream.users_;
    }
    ~Use() {
      if (exchange == nullptr) return;
      std::lock_guard lock(stream.mutex_);
      if (--stream.users_ == 0) stream.left_.NotifyAll();
    }
    ExchangeStream& stream;
    http::Exchange* exchange;
  };

  std::mutex mutex_;
  http::Exchange* exchange_;
  size_t users_ = 0;
  Condition left_;
  Event done_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> broken_ = false;
};

// Reads from one place and writes to another.
class JoinedConn final : public Stream {
 public:
  JoinedConn(std::shared_ptr<ExchangeStream> writer, std::shared_ptr<UploadQueue> queue)
      : writer_(std::move(writer)), queue_(std::move(queue)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    return Upload(queue_ ? queue_->Read(buffer) : writer_->Read(buffer));
  }
  Status WaitReadable() override {
    return queue_ ? queue_->WaitReadable() : writer_->WaitReadable();
  }
  Status Write(ByteView bytes) override { return writer_->Write(bytes); }
  // A single request ends its answer and still reads the upload. A download is left unended: its
  // connection, which then seems free, would take the client's next request while the upload
  // still has the handler.
  Status CloseWrite() override { return queue_ ? Fail(kErrUnsupported) : writer_->CloseWrite(); }
  void Close() override {
    writer_->Close();
    if (queue_) queue_->Close();
  }
  void Abort() override {
    writer_->Abort();
    if (queue_) queue_->Close();
  }
  void SetReadDeadline(TimePoint deadline) override {
    queue_ ? queue_->SetReadDeadline(deadline) : writer_->SetReadDeadline(deadline);
  }
  void SetWriteDeadline(TimePoint deadline) override { writer_->SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return writer_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return writer_->RemoteAddr(); }

  // The request has ended while the handler still had it, as when its client reset it: the
  // deadline or the close that then ends a read of the upload, its body's or that of the request
  // that streams it, tells that the upload broke. Posts have no end, and their queue's is kept.
  void NoteRequestEnded() { request_ended_ = true; }

 private:
  Result<size_t> Upload(Result<size_t> read) const {
    if (!read && request_ended_ && (read.error().IsTimeout() || read.error().Is(kErrClosed))) {
      return Fail(kErrConnectionReset);
    }
    return read;
  }

  const std::shared_ptr<ExchangeStream> writer_;
  const std::shared_ptr<UploadQueue> queue_;
  std::atomic<bool> request_ended_ = false;
};

struct Session {
  std::shared_ptr<UploadQueue> queue;
  bool connected = false;
  // Ends a session whose download never comes, and with it an upload that nobody would read.
  std::shared_ptr<Timer> expiry;
  // Of its posts, counted while it is pending.
  size_t held = 0;
  // Posts under way: their bodies still coming, or waiting for room in the queue.
  size_t posting = 0;
};

class RequestHandler;

// The handlers that serve, so that a closed server's can lend its sessions under way to the one
// that took its place.
class Handlers {
 public:
  static Handlers& Get() {
    static Handlers handlers;
    return handlers;
  }

  void Add(std::weak_ptr<RequestHandler> handler) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [](const auto& weak) { return weak.expired(); });
    handlers_.push_back(std::move(handler));
  }
  // Outside the lock, so that a handler let go of here ends outside it.
  std::vector<std::shared_ptr<RequestHandler>> Live() {
    std::vector<std::shared_ptr<RequestHandler>> live;
    std::lock_guard lock(mutex_);
    for (const auto& weak : handlers_) {
      if (auto handler = weak.lock()) live.push_back(std::move(handler));
    }
    return live;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<RequestHandler>> handlers_;
};

class RequestHandler : public std::enable_shared_from_this<RequestHandler> {
 public:
  RequestHandler(Config config, ConnHandler handler, http::Handler fallback, Duration body_timeout,
                 Context serving)
      : config_(std::move(config)),
        base_(config_.NormalizedPath()),
        handler_(std::move(handler)),
        fallback_(std::move(fallback)),
        body_timeout_(body_timeout),
        serving_(std::move(serving)) {}

  Status Init() {
    x_padding_bytes_ = TRY(config_.XPaddingBytes());
    sc_max_each_post_bytes_ = TRY(config_.ScMaxEachPostBytes());
    sc_stream_up_server_secs_ = TRY(config_.ScStreamUpServerSecs());
    sc_max_buffered_posts_ = TRY(config_.ScMaxBufferedPosts());
    return config_.Validate();
  }

  void Serve(http::Exchange& exchange) {
    const http::RequestHead& request = exchange.request();
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (fallback_ && !path.starts_with(base_)) return fallback_(exchange);
    if ((!config_.host.empty() && !EqualHost(request.host, config_.host)) ||
        !path.starts_with(base_)) {
      // A stranger who asks again and again and reads none of the answers would hold the
      // connection for good once they filled what the system keeps for him.
      return (void)exchange.RespondText(404, "404 page not found", After(body_timeout_));
    }
    http::ResponseHead response;
    config_.AddResponseHeaders(request, response.headers);
    config_.PadResponse(request, response.headers, x_padding_bytes_.Rand());
    if (request.method == "OPTIONS") return (void)exchange.WriteResponse(response);
    const std::string padding = config_.ExtractPadding(request);
    if (!IsPaddingValid(padding, x_padding_bytes_, config_.PaddingMethod()))
      return Answer(exchange, std::move(response), 400, "invalid xpadding");
    // What a browser's page would get from its server now and then while it sends.
    const bool keep_alive =
        request.headers.Has("Referer") || (config_.x_padding_obfs_mode && !padding.empty());

    const auto [session, seq] = config_.ExtractMeta(request, base_);
    const std::string mode = config_.NormalizedMode();
    const bool get = request.method == "GET";
    if (!get && !session.empty() && seq.empty() && (mode == "auto" || mode == "stream-up"))
      return StreamedUpload(exchange, std::move(response), session, keep_alive);
    if (!get && !session.empty() && !seq.empty() && (mode == "auto" || mode == "packet-up")) {
      if (const std::shared_ptr<RequestHandler> lender = Lender(session))
        return lender->Post(exchange, std::move(response), session, seq, /*create=*/false);
      return Post(exchange, std::move(response), session, seq, /*create=*/true);
    }
    if (get && !session.empty() && seq.empty() && mode != "stream-one")
      return Download(exchange, std::move(response), session);
    if (!get && session.empty() && seq.empty() &&
        (mode == "auto" || mode == "stream-up" || mode == "stream-one"))
      return StreamOne(exchange, std::move(response));
    Answer(exchange, std::move(response), 404, "404 page not found");
  }

 private:
  static bool EqualHost(std::string_view a, std::string_view b) {
    const auto host = [](std::string_view text) {
      std::string lower = ToLower(text);
      const Result<HostPort> split = SplitHostPort(lower);
      return split ? split->host : lower;
    };
    return host(a) == host(b);
  }

  // A stranger who reads none of the answers, or gives no window for them over HTTP/2, would hold
  // the request for good.
  void Answer(http::Exchange& exchange, http::ResponseHead response, int status,
              std::string_view text) const {
    response.status = status;
    response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    (void)exchange.Respond(std::move(response), fmt::format("{}\n", text), After(body_timeout_));
  }

  http::ResponseHead Streaming(http::ResponseHead response, bool sse) const {
    response.headers.Set("X-Accel-Buffering", "no");
    response.headers.Set("Cache-Control", "no-store");
    if (sse && !config_.no_sse_header) response.headers.Set("Content-Type", "text/event-stream");
    return response;
  }

  // A handler of a closed server with the same settings whose session `id`, unknown here, has its
  // download there.
  std::shared_ptr<RequestHandler> Lender(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      if (sessions_.contains(id)) return nullptr;
    }
    for (std::shared_ptr<RequestHandler>& handler : Handlers::Get().Live()) {
      if (handler.get() != this && handler->Lends(config_, id)) return std::move(handler);
    }
    return nullptr;
  }
  bool Lends(const Config& config, const std::string& id) {
    if (!serving_.IsDone() || config_ != config) return false;
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    return found != sessions_.end() && found->second.connected;
  }

  std::shared_ptr<UploadQueue> FindSession(const std::string& id, bool create) {
    std::lock_guard lock(mutex_);
    if (const auto found = sessions_.find(id); found != sessions_.end()) return found->second.queue;
    if (!create) return nullptr;
    size_t pending = 0;
    for (const auto& [_, session] : sessions_) pending += session.connected ? 0 : 1;
    if (pending >= kMaxPendingSessions) return nullptr;
    auto queue = std::make_shared<UploadQueue>(sc_max_buffered_posts_.max);
    auto expiry =
        std::make_shared<Timer>([weak = weak_from_this(), id, weak_queue = std::weak_ptr(queue)] {
          if (const auto self = weak.lock()) self->Expire(id, weak_queue.lock());
        });
    expiry->Reset(kConnectTimeout);
    sessions_.emplace(id, Session{queue, false, std::move(expiry)});
    return queue;
  }

  void Expire(const std::string& id, const std::shared_ptr<UploadQueue>& queue) {
    if (!queue) return;
    {
      std::lock_guard lock(mutex_);
      const auto found = sessions_.find(id);
      if (found == sessions_.end() || found->second.queue != queue || found->second.connected)
        return;
      Release(found->second);
      sessions_.erase(found);
    }
    queue->Close();
  }

  // Counts a post towards what the pending sessions hold, unless that would pass their limit. A
  // session whose download came counts nothing.
  bool Hold(const std::string& id, const std::shared_ptr<UploadQueue>& queue, size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    // One that is gone has closed its queue, which takes nothing more.
    if (found == sessions_.end() || found->second.queue != queue) return false;
    if (found->second.connected) return true;
    if (bytes > kMaxPendingBytes - pending_bytes_) return false;
    found->second.held += bytes;
    pending_bytes_ += bytes;
    return true;
  }

  // Takes one of the session's places for posts under way, as many as its queue keeps ahead of
  // their turn, where a client that waits for each post's answer needs one. Nothing else counts
  // the posts of a session whose download has come, and while its reader takes nothing any number
  // of them at once would each hold a body.
  bool EnterPost(const std::string& id, const std::shared_ptr<UploadQueue>& queue) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second.queue != queue) return false;
    if (found->second.posting >= static_cast<size_t>(sc_max_buffered_posts_.max)) return false;
    ++found->second.posting;
    return true;
  }
  void LeavePost(const std::string& id, const std::shared_ptr<UploadQueue>& queue) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found != sessions_.end() && found->second.queue == queue) --found->second.posting;
  }

  // Under the lock.
  void Release(Session& session) {
    pending_bytes_ -= session.held;
    session.held = 0;
  }

  void StreamedUpload(http::Exchange& exchange, http::ResponseHead response, const std::string& id,
                      bool keep_alive) {
    const std::shared_ptr<UploadQueue> queue = FindSession(id, true);
    if (!queue) return Answer(exchange, std::move(response), 503, "too many sessions");
    auto body = std::make_shared<ExchangeStream>(exchange);
    if (const Status attached = queue->Attach(body); !attached)
      return Answer(exchange, std::move(response), 409, attached.error().text());
    (void)exchange.WriteResponse(Streaming(std::move(response), true));
    // Ends with the upload, before the exchange that it writes to goes.
    TaskGroup padding(exchange.context());
    if (keep_alive && sc_stream_up_server_secs_.max > 0) {
      padding.Spawn([this, body, &ctx = padding.context()] {
        do {
          // Nobody is there to send the rest of the upload.
          if (const Status written =
                  body->Write(AsBytes(GeneratePadding("", x_padding_bytes_.Rand())));
              !written)
            return body->CloseFailed(written.error());
        } while (Sleep(ctx, std::chrono::seconds(sc_stream_up_server_secs_.Rand())));
      });
    }
    body->WaitAndRelease();
    padding.Close();
  }

  // Without `create`, only for a session that is there.
  void Post(http::Exchange& exchange, http::ResponseHead response, const std::string& id,
            const std::string& seq_text, bool create) {
    const http::RequestHead& request = exchange.request();
    const std::string placement = config_.UplinkDataPlacement();
    const std::string& key = config_.uplink_data_key;
    Bytes payload;
    const auto chunks = [&](auto value_of, std::string_view format, std::string_view what) {
      std::string joined;
      for (int i = 0;; ++i) {
        const std::string value = value_of(fmt::format(fmt::runtime(format), key, i));
        if (value.empty()) break;
        joined += value;
        if (joined.size() > static_cast<size_t>(sc_max_each_post_bytes_.max) * 2) break;
      }
      Result<Bytes> decoded = Base64Decode(joined, Base64::kRawUrl);
      if (!decoded) return false;
      payload.insert(payload.end(), decoded->begin(), decoded->end());
      (void)what;
      return true;
    };
    if ((placement == "auto" || placement == "header") &&
        !chunks([&](const std::string& name) { return std::string(request.headers.Get(name)); },
                "{}-{}", "header"))
      return Answer(exchange, std::move(response), 400, "invalid base64 in header's payload");
    if ((placement == "auto" || placement == "cookie") &&
        !chunks([&](const std::string& name) { return CookieValue(request.headers, name); },
                "{}_{}", "cookie"))
      return Answer(exchange, std::move(response), 400, "invalid base64 in cookies' payload");
    const auto limit = static_cast<size_t>(sc_max_each_post_bytes_.max);
    if (payload.size() > limit) return Answer(exchange, std::move(response), 413, "body too large");
    uint64_t seq = 0;
    if (std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq).ec !=
            std::errc() ||
        std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq).ptr !=
            seq_text.data() + seq_text.size())
      return Answer(exchange, std::move(response), 400, "invalid xhttp seq");
    const std::shared_ptr<UploadQueue> queue = FindSession(id, create);
    if (!queue && !create) return Answer(exchange, std::move(response), 404, "session not found");
    if (!queue) return Answer(exchange, std::move(response), 503, "too many sessions");
    if (!EnterPost(id, queue))
      return Answer(exchange, std::move(response), 503, "too many buffered posts");
    const ScopeExit left([&] { LeavePost(id, queue); });
    if (!Hold(id, queue, payload.size()))
      return Answer(exchange, std::move(response), 503, "too many buffered posts");
    if (placement == "auto" || placement == "body") {
      const std::string_view declared = request.headers.Get("Content-Length");
      size_t length = 0;
      if (!declared.empty() &&
          std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
              std::errc() &&
          length > limit)
        return Answer(exchange, std::move(response), 413, "body too large");
      // A body that stops coming would hold the request's task for as long as its sender kept
      // the connection.
      exchange.SetReadDeadline(After(body_timeout_));
      // Counted as it comes, so that what is still on its way to a pending session is bounded
      // too, however large the settings let one post be. Gives the status that refuses it.
      const auto read_body = [&]() -> int {
        Buffer chunk(std::min<size_t>(limit + 1, 64 << 10));
        for (;;) {
          const Result<size_t> count = exchange.Read(chunk);
          if (!count) return count.error().Is(kErrEof) ? 200 : 400;
          if (*count > limit - payload.size()) return 413;
          if (!Hold(id, queue, *count)) return 503;
          Append(payload, chunk.view().first(*count));
        }
      };
      const int status = read_body();
      exchange.SetReadDeadline(kNoDeadline);
      if (status == 400) return Answer(exchange, std::move(response), 400, "failed to read body");
      if (status == 413) return Answer(exchange, std::move(response), 413, "body too large");
      if (status == 503)
        return Answer(exchange, std::move(response), 503, "too many buffered posts");
    }
    const bool empty = payload.empty();
    if (const Status pushed = queue->Push(seq, std::move(payload), exchange.context()); !pushed) {
      // A post after a streamed upload has no place: the session's upload is that stream.
      return Answer(exchange, std::move(response), 500, pushed.error().text());
    }
    if (empty) response.headers.Set("Cache-Control", "no-store");
    (void)exchange.WriteResponse(std::move(response));
  }

  void Download(http::Exchange& exchange, http::ResponseHead response, const std::string& id) {
    std::shared_ptr<UploadQueue> queue;
    {
      std::lock_guard lock(mutex_);
      auto found = sessions_.find(id);
      if (found != sessions_.end() && found->second.connected) {
        // A second download would take half of the first one's upload.
        return Answer(exchange, std::move(response), 409, "session already connected");
      }
    }
    queue = FindSession(id, true);
    if (!queue) return Answer(exchange, std::move(response), 503, "too many sessions");
    {
      std::lock_guard lock(mutex_);
      auto found = sessions_.find(id);
      if (found == sessions_.end() || found->second.connected)
        return Answer(exchange, std::move(response), 409, "session already connected");
      found->second.connected = true;
      found->second.expiry->Stop();
      Release(found->second);
    }
    Run(exchange, Streaming(std::move(response), true), queue);
    {
      std::lock_guard lock(mutex_);
      if (auto found = sessions_.find(id); found != sessions_.end() && found->second.queue == queue)
        sessions_.erase(found);
    }
    queue->Close();
  }

  void StreamOne(http::Exchange& exchange, http::ResponseHead response) {
    // Its connection ends with it, as an HTTP/1.1 client must hear now that the answer may end
    // first: it would take the connection for a kept one.
    response.headers.Set("Connection", "close");
    Run(exchange, Streaming(std::move(response), false), nullptr);
  }

  void Run(http::Exchange& exchange, http::ResponseHead response,
           std::shared_ptr<UploadQueue> queue) {
    if (!exchange.WriteResponse(std::move(response))) return;
    exchange.EndWithClient();
    auto writer = std::make_shared<ExchangeStream>(exchange);
    writer->local_ = exchange.LocalAddr();
    writer->remote_ = exchange.RemoteAddr();
    auto conn = std::make_shared<JoinedConn>(writer, queue);
    {
      // The server's end wakes a handler that waits for an upload.
      const CancelHook hook(exchange.context(), [writer, queue, &conn = *conn] {
        conn.NoteRequestEnded();
        writer->SetDeadline(kExpired);
        if (queue) queue->Close();
      });
      handler_(conn);
    }
    conn->Close();
    writer->WaitAndRelease();
  }

  const Config config_;
  const std::string base_;
  const ConnHandler handler_;
  const http::Handler fallback_;
  const Duration body_timeout_;
  const Context serving_;
  Range x_padding_bytes_, sc_max_each_post_bytes_, sc_stream_up_server_secs_,
      sc_max_buffered_posts_;
  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
  size_t pending_bytes_ = 0;
};

}  // namespace

Result<http::Handler> NewServerHandler(const Config& config, ConnHandler handler,
                                       http::Handler fallback, Duration body_timeout,
                                       const Context& serving) {
  auto served = std::make_shared<RequestHandler>(config, std::move(handler), std::move(fallback),
                                                 body_timeout, serving);
  TRY(served->Init());
  Handlers::Get().Add(served);
  return http::Handler([served](http::Exchange& exchange) { served->Serve(exchange); });
}

}  // namespace kestrune::xhttp
