#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_client.h"

#include "base/address.h"
#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/transport/sudoku/kip.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/preconnect.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/request_disguise.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_wire.h"
#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/client.h"
#include "core/wire/http/head_text.h"
#include "core/wire/tls/client.h"
#include "core/wire/websocket/conn.h"
#include "core/wire/websocket/upgrade.h"

namespace kestrune::sudoku {
namespace {

constexpr size_t kMaxBatch = 256 << 10;
constexpr size_t kMaxPollBatch = 64 << 10;
constexpr size_t kPollPiece = 16 << 10;
constexpr size_t kMaxPollLine = 65536;
// What a read of the poll mode's answer may take at once: as much as the server's pieces hold.
constexpr size_t kPullRead = 256 << 10;
constexpr Duration kBatchWindow = 5ms;
// What each direction's pipe holds ahead of its reader: no more than the buffer pool keeps, as
// storage beyond that came fresh from the system, page by page, each time the pipe filled again.
constexpr size_t kPipeBuffer = 256 << 10;
constexpr int kMaxRetries = 12;
constexpr Duration kControlBudget = 5s;
constexpr Duration kPushTimeout = 20s;

std::string EarlyQuery(const ClientEarlyHandshake* early) {
  if (early == nullptr || early->RequestPayload().empty()) return {};
  return "ed=" + Base64Encode(early->RequestPayload(), Base64::kRawUrl);
}

bool Retryable(const Error& error) {
  if (error.Is(kErrCanceled) || error.Is(kErrDeadlineExceeded)) return false;
  return error.Is(kErrEof) || error.Is(kErrUnexpectedEof) || error.Is(kErrConnectionReset) ||
         error.Is(kErrBrokenPipe) || error.Is(kErrClosedPipe) || error.Is(kErrClosed) ||
         error.Is(kErrConnectionRefused) || error.IsTimeout();
}

struct Session {
  std::shared_ptr<http::Client> http;
  // Keeps a spare socket for a multiplexed tunnel; null otherwise.
  std::shared_ptr<PreconnectDialer> spare;
  TunnelClient::Target target;
  std::string mode;
  std::string root;
  std::optional<TunnelAuth> auth;
  std::string token;

  http::RequestHead Head(std::string_view method, std::string_view path,
                         std::string_view extra_query) const {
    http::RequestHead head;
    head.method = std::string(method);
    head.host = target.header_host;
    head.scheme = target.scheme;
    std::string query;
    if (!token.empty()) query = "token=" + token;
    if (!extra_query.empty()) query += (query.empty() ? "" : "&") + std::string(extra_query);
    if (auth) {
      const std::string signed_token = auth->Token(mode, method, path, UnixSeconds());
      head.headers.Set("Authorization", "Bearer " + signed_token);
      query += (query.empty() ? "auth=" : "&auth=") + signed_token;
    }
    head.target = JoinPathRoot(root, path) + (query.empty() ? "" : "?" + query);
    const BrowserHeaders browser = PickBrowserHeaders();
    head.headers.Set("User-Agent", std::string(browser.user_agent));
    head.headers.Set("Accept", std::string(browser.accept));
    head.headers.Set("Accept-Language", std::string(browser.language));
    head.headers.Set("Accept-Encoding", std::string(browser.encoding));
    head.headers.Set("Cache-Control", "no-cache");
    head.headers.Set("Pragma", "no-cache");
    head.headers.Set(std::string(kTunnelHeader), mode);
    head.headers.Set("X-Sudoku-Version", "1");
    return head;
  }

  // The fin and close requests, within their own budget.
  Status Control(std::string_view flag) const {
    const Context ctx = Context().WithTimeout(kControlBudget);
    Error last(kErrEof);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const Result<http::Response> response =
          http->Do(ctx, Head("POST", kPushPath, flag), {}, true);
      if (!response) {
        last = response.error();
        if (ctx.IsDone() || !Retryable(last)) return Fail(last);
        continue;
      }
      (void)response->ReadBody(4096);
      if (response->status == 200) return {};
      const bool gone =
          response->status == 403 || response->status == 404 || response->status == 410;
      if (attempt > 0 && gone) return {};
      return Fail("session control bad status: {}", response->StatusLine());
    }
    return Fail(last);
  }
};

// The application's end: writes go to the push task through a pipe. In the stream mode the pull
// task lends each answer's body to the reader, which reads the downlink from it in place until the
// body ends and then hands it back; in the poll mode the pull task decodes the lines into another
// pipe.
class SplitConn final : public Stream, public TunnelReadyConn {
 public:
  explicit SplitConn(Session session)
      : session_(std::move(session)), lends_(session_.mode != "poll") {
    if (!lends_) std::tie(down_, down_feed_) = Pipe(kPipeBuffer);
    std::tie(up_, up_drain_) = Pipe(kPipeBuffer);
  }
  // Both tasks have ended, or never started; the server still hears of the end.
  ~SplitConn() override {
    if (!closed_) (void)Spawn([session = session_] { (void)session.Control("close=1"); });
  }

  void Run(const std::shared_ptr<SplitConn>& self) {
    tasks_.Spawn([self] { self->PullLoop(); });
    tasks_.Spawn([self] { self->PushLoop(); });
    if (session_.spare) {
      tasks_.Spawn([spare = session_.spare, tls = session_.target.scheme == "https",
                    ctx = tasks_.context()] { spare->MaintainPreconnect(ctx, tls, 1); });
    }
  }

  // Both directions answered, and with multiplexing a spare socket ready for the streams to come.
  Status WaitTunnelReady(const Context& ctx) override {
    TRY(readiness_.Wait(ctx, closed_event_, [this] { return CloseError(); }));
    if (!session_.spare) return {};
    return session_.spare->pool()->WaitReady(ctx, tasks_.context(), 1);
  }

  // A session that failed ends what came before with why, not with the stream's end: a cut
  // download must not look like a whole one.
  Result<size_t> Read(MutableBytes buffer) override {
    const Result<size_t> got = lends_ ? ReadLent(buffer) : down_->Read(buffer);
    if (!got && got.error().Is(kErrEof)) {
      if (const std::optional<Error> failure = Failure()) return Fail(*failure);
    }
    return got;
  }
  Status Write(ByteView bytes) override {
    if (bytes.empty()) return {};
    const Status written = up_->Write(bytes);
    if (!written && IsClosed()) return Fail(CloseError());
    return written;
  }
  Status WaitReadable() override { return lends_ ? WaitLentReadable() : down_->WaitReadable(); }
  Status CloseWrite() override {
    (void)up_->CloseWrite();
    push_done_.Wait();
    const std::lock_guard lock(mutex_);
    return push_result_ ? Status(Fail(*push_result_)) : Status();
  }
  // What Write took still goes out, within the budget of the close request.
  void Close() override {
    if (!IsClosed() && up_->CloseWrite()) {
      (void)push_done_.Wait(Context().WithTimeout(kControlBudget));
    }
    CloseWith(Error(kErrClosedPipe));
  }
  // Without what Write took and has not sent, and without the end of the uplink: the server takes
  // a session closed before that end for one that broke.
  void Abort() override { CloseWith(Error(kErrClosedPipe)); }
  void SetReadDeadline(TimePoint deadline) override {
    if (!lends_) return down_->SetReadDeadline(deadline);
    const std::lock_guard lock(mutex_);
    read_deadline_ = deadline;
    if (lent_) lent_->SetReadDeadline(deadline);
    lent_changed_.NotifyAll();
  }
  void SetWriteDeadline(TimePoint deadline) override { up_->SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  // While a push is under way, when the connection beneath it last took bytes of it; else when the
  // last push was through. What waits in the pipe goes out behind them.
  TimePoint LastSent() override {
    std::unique_lock lock(push_mutex_);
    const http::CallPtr push = push_;
    const TimePoint pushed = pushed_;
    lock.unlock();
    return push ? std::max(pushed, push->LastSent()) : pushed;
  }

 private:
  bool IsClosed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }
  Error CloseError() const {
    const std::lock_guard lock(mutex_);
    return close_error_ ? *close_error_ : Error(kErrClosedPipe);
  }
  // Why the session ended, where that was neither the peer's end nor our own Close. Those two
  // stand alone; a failure whose cause is a connection's end, as when the retries run out, is
  // still a failure.
  std::optional<Error> Failure() const {
    const std::lock_guard lock(mutex_);
    if (!close_error_ || (close_error_->cause() == nullptr &&
                          (close_error_->Is(kErrEof) || close_error_->Is(kErrClosedPipe)))) {
      return std::nullopt;
    }
    return close_error_;
  }

  void CloseWith(const Error& cause) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      if (!close_error_) close_error_ = cause;
      // The lent body's reads end with the tasks' context, and its deadline is no longer ours.
      lent_ = nullptr;
      lent_changed_.NotifyAll();
    }
    closed_event_.Set();
    tasks_.Cancel();
    if (down_feed_ && cause.Is(kErrEof)) {
      (void)down_feed_->CloseWrite();
    } else if (down_feed_) {
      down_feed_->Close();
    }
    up_drain_->Close();
    up_->Close();
    (void)session_.Control("close=1");
  }

  void EndPush(std::optional<Error> result) {
    {
      const std::lock_guard lock(mutex_);
      if (!push_result_ && result) push_result_ = result;
    }
    push_done_.Set();
  }

  bool WriteClosed() const {
    const std::lock_guard lock(mutex_);
    return write_closed_;
  }

  void PullLoop() {
    const Context& ctx = tasks_.context();
    const bool poll = session_.mode == "poll";
    Duration delay = 10ms;
    int retries = 0, quick_empty = 0;
    while (!ctx.IsDone()) {
      const TimePoint started = Now();
      Result<http::Response> response = session_.http->Do(ctx, session_.Head("GET", kPullPath, {}));
      if (!response) {
        if (!Retryable(response.error()) || retries >= kMaxRetries) {
          return CloseWith(response.error().Wrap("stream pull request failed"));
        }
        session_.http->CloseIdleConnections();
        if (!Sleep(ctx, delay)) return;
        delay = std::min<Duration>(delay * 2, 250ms);
        ++retries;
        continue;
      }
      if (response->status != 200) {
        (void)response->ReadBody(4096);
        const int status = response->status;
        const Error bad(fmt::format("stream pull bad status: {}", response->StatusLine()));
        // A server that keeps answering so is gone for this session, as after failed requests.
        if (status == 408 || status == 429 || status >= 500) {
          if (retries >= kMaxRetries) return CloseWith(bad);
          session_.http->CloseIdleConnections();
          if (!Sleep(ctx, delay)) return;
          delay = std::min<Duration>(delay * 2, 250ms);
          ++retries;
          continue;
        }
        if (WriteClosed() && (status == 403 || status == 410)) return CloseWith(kErrEof);
        return CloseWith(bad);
      }
      readiness_.MarkPullReady();
      bool carried = false;
      TimePoint last_data = started;
      Status read_end;
      if (lends_) {
        read_end = Lend(response->body, carried, last_data);
      } else {
        std::string line;
        for (Buffer piece(kPullRead);;) {
          const Result<size_t> got = response->body->Read(piece.span());
          if (!got) {
            read_end = Fail(got.error());
            break;
          }
          if (*got == 0) continue;
          carried = true;
          last_data = Now();
          line.append(AsText(piece.view().first(*got)));
          if (line.find('\n') == std::string::npos && line.size() >= kMaxPollLine) {
            return CloseWith(Error("poll pull scan failed: line too long"));
          }
          // The lines are taken where they stand and dropped together, as an answer may hold
          // hundreds of thousands of them, most of them empty.
          Status fed;
          size_t taken = 0;
          for (size_t end; fed && (end = line.find('\n', taken)) != std::string::npos;) {
            const std::string_view text = Trim(std::string_view(line).substr(taken, end - taken));
            taken = end + 1;
            if (!text.empty()) {
              const Result<Bytes> decoded = Base64Decode(text);
              if (!decoded) return CloseWith(decoded.error().Wrap("poll pull decode failed"));
              if (fed && !decoded->empty()) fed = down_feed_->Write(*decoded);
            }
          }
          line.erase(0, taken);
          if (!fed) {
            if (ctx.IsDone()) return;
            return CloseWith(fed.error().Wrap("stream pull read failed"));
          }
        }
      }
      const bool clean = read_end.error().Is(kErrEof);
      if (clean && response->body->Trailers().Get(kStreamEofTrailer) == "1") {
        EndDownlink();
        return;
      }
      if (!clean && !read_end.error().Is(kErrUnexpectedEof) && !Retryable(read_end.error())) {
        if (ctx.IsDone()) return;
        return CloseWith(read_end.error().Wrap("stream pull read failed"));
      }
      // A proxy may drop the trailer: after our own end, quick empty answers mean the peer's.
      if (!WriteClosed()) {
        quick_empty = 0;
      } else if (carried && Now() - last_data <= 1s) {
        return CloseWith(kErrEof);
      } else if (carried || Now() - started > 1s) {
        quick_empty = 0;
      } else if (++quick_empty >= 2) {
        return CloseWith(kErrEof);
      }
      if (!carried && !poll && !Sleep(ctx, 25ms)) return;
      delay = 10ms;
      retries = 0;
    }
  }

  // Until the reader hands the body back, with why it ended: the downlink goes from the body to the
  // reader's buffer in place, and the reader waits on the socket itself.
  Status Lend(const http::CallPtr& body, bool& carried, TimePoint& last_data) {
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(kErrCanceled);
    lent_ = body;
    lent_end_.reset();
    lent_carried_ = false;
    if (read_deadline_ != kNoDeadline) body->SetReadDeadline(read_deadline_);
    lent_changed_.NotifyAll();
    const Status waited =
        lent_changed_.Wait(lock, tasks_.context(), [&] { return lent_end_ || closed_; });
    if (lent_ == body) lent_ = nullptr;
    if (lent_carried_) {
      carried = true;
      last_data = lent_last_data_;
    }
    if (!waited) return waited;
    if (closed_) return Fail(kErrCanceled);
    return Fail(*lent_end_);
  }

  // The end of the stream that the server announced.
  void EndDownlink() {
    if (down_feed_) {
      (void)down_feed_->CloseWrite();
      return;
    }
    const std::lock_guard lock(mutex_);
    down_ended_ = true;
    lent_changed_.NotifyAll();
  }

  // The body lent now; null once the downlink has ended. Past the read deadline, kErrTimeout.
  Result<http::CallPtr> WaitLent(std::unique_lock<std::mutex>& lock) {
    while (true) {
      if (read_deadline_ != kNoDeadline && read_deadline_ <= Now()) return Fail(kErrTimeout);
      if (closed_ || down_ended_) return http::CallPtr();
      if (lent_) return lent_;
      lent_changed_.WaitOnce(lock, read_deadline_);
    }
  }

  bool DeadlinePassed() const {
    const std::lock_guard lock(mutex_);
    return read_deadline_ != kNoDeadline && read_deadline_ <= Now();
  }

  // A body's end goes back to the pull task, which asks for the next answer or ends the session;
  // a timeout is the reader's own deadline, and leaves the body lent.
  Result<size_t> ReadLent(MutableBytes buffer) {
    if (buffer.empty()) return 0;
    std::unique_lock lock(mutex_);
    while (true) {
      const http::CallPtr body = TRY(WaitLent(lock));
      if (!body) return Fail(kErrEof);
      lock.unlock();
      const Result<size_t> got = body->Read(buffer);
      lock.lock();
      if (got && *got > 0) {
        lent_carried_ = true;
        lent_last_data_ = Now();
        return got;
      }
      if (got) continue;
      if (got.error().IsTimeout()) {
        if (read_deadline_ != kNoDeadline && read_deadline_ <= Now()) return got;
        continue;
      }
      if (lent_ == body) {
        lent_ = nullptr;
        lent_end_ = got.error();
        lent_changed_.NotifyAll();
      }
    }
  }

  // The end of the stream, a closed session and a body's end are for Read to report.
  Status WaitLentReadable() {
    http::CallPtr body;
    {
      std::unique_lock lock(mutex_);
      body = TRY(WaitLent(lock));
    }
    if (!body) return {};
    const Status ready = body->WaitReadable();
    if (!ready && ready.error().IsTimeout() && DeadlinePassed()) return ready;
    return {};
  }

  Status Flush(const Bytes& batch) {
    if (batch.empty()) return {};
    const Context& ctx = tasks_.context();
    const bool poll = session_.mode == "poll";
    Bytes body;
    if (poll) {
      // One line for each piece of at most 16 KiB.
      for (ByteView rest = batch; !rest.empty();) {
        const ByteView piece = rest.first(std::min<size_t>(rest.size(), kPollPiece));
        const std::string line = Base64Encode(piece) + "\n";
        body.insert(body.end(), line.begin(), line.end());
        rest = rest.subspan(piece.size());
      }
    }
    const ByteView payload = poll ? ByteView(body) : ByteView(batch);
    Duration delay = 10ms;
    for (int attempt = 0;; ++attempt) {
      http::RequestHead head = session_.Head("POST", kPushPath, {});
      head.headers.Set("Content-Type", poll ? "text/plain" : "application/octet-stream");
      const auto seen = [this](const http::CallPtr& call) {
        const std::lock_guard lock(push_mutex_);
        push_ = call;
      };
      Result<http::Response> response =
          session_.http->Do(ctx.WithTimeout(kPushTimeout), head, payload, true, seen);
      {
        const std::lock_guard lock(push_mutex_);
        push_ = nullptr;
        if (response) pushed_ = Now();
      }
      std::optional<Error> failure;
      bool retry = false;
      if (!response) {
        failure = response.error();
        retry = Retryable(*failure);
      } else {
        (void)response->ReadBody(4096);
        if (response->status == 200) {
          readiness_.MarkPushReady();
          return {};
        }
        failure =
            Error(response->status == 0 ? "bad status" : "bad status: " + response->StatusLine());
        retry = response->status == 408 || response->status == 429 || response->status >= 500;
      }
      if (!retry || attempt >= kMaxRetries - 1 || ctx.IsDone()) return Fail(*failure);
      session_.http->CloseIdleConnections();
      TRY(Sleep(ctx, delay));
      delay = std::min<Duration>(delay * 2, 250ms);
    }
  }

  void PushLoop() {
    Bytes batch;
    std::array<uint8_t, 32 << 10> piece;
    while (true) {
      up_drain_->SetReadDeadline(batch.empty() ? kNoDeadline : After(kBatchWindow));
      const Result<size_t> got = up_drain_->Read(piece);
      if (got) {
        batch.insert(batch.end(), piece.begin(), piece.begin() + ptrdiff_t(*got));
        if (batch.size() < (session_.mode == "poll" ? kMaxPollBatch : kMaxBatch)) continue;
      } else if (!got.error().IsTimeout() && !got.error().Is(kErrEof)) {
        return EndPush(CloseError());
      }
      if (Status flushed = Flush(batch); !flushed) {
        const Error failure = flushed.error().Wrap("stream push flush failed");
        EndPush(failure);
        return CloseWith(failure);
      }
      batch.clear();
      if (!got && got.error().Is(kErrEof)) {
        {
          const std::lock_guard lock(mutex_);
          write_closed_ = true;
        }
        if (Status fin = session_.Control("fin=1"); !fin) {
          const Error failure = fin.error().Wrap("stream FIN failed");
          EndPush(failure);
          return CloseWith(failure);
        }
        return EndPush(std::nullopt);
      }
    }
  }

  Session session_;
  const bool lends_;
  StreamPtr down_, down_feed_, up_, up_drain_;
  mutable std::mutex mutex_;
  // The body that the pull task lends the reader, and what the reader hands back with it.
  http::CallPtr lent_;
  std::optional<Error> lent_end_;
  bool lent_carried_ = false;
  TimePoint lent_last_data_;
  bool down_ended_ = false;
  TimePoint read_deadline_ = kNoDeadline;
  Condition lent_changed_;
  bool closed_ = false;
  bool write_closed_ = false;
  std::optional<Error> close_error_;
  std::optional<Error> push_result_;
  Event push_done_;
  std::mutex push_mutex_;
  http::CallPtr push_;  // the call of the push under way, once it is out
  TimePoint pushed_;
  Event closed_event_;
  TunnelReadiness readiness_;
  TaskGroup tasks_;
};

}  // namespace

Result<TunnelClient::Target> NormalizeDialTarget(std::string_view server_address, bool tls,
                                                 std::string_view host_override) {
  const Result<HostPort> server = SplitHostPort(server_address);
  if (!server || server->port.empty()) {
    return Fail("invalid server address {}: {}", Quote(server_address),
                server ? std::string("missing port") : server.error().text());
  }
  std::string host = server->host, port = server->port, name_host = server->host;
  if (!host_override.empty()) {
    const Result<HostPort> override = SplitHostPort(host_override);
    if (override && !override->host.empty()) {
      name_host = override->host;
      if (!override->port.empty()) port = override->port;
    } else {
      name_host = std::string(host_override);
    }
  }
  TunnelClient::Target target;
  target.scheme = tls ? "https" : "http";
  target.url_host = JoinHostPort(name_host, port);
  const uint16_t number = TRY(ParsePort(port));
  target.dial_addr = NetAddr::FromHost(host, number);
  target.server_name = name_host;
  const bool default_port = (tls && port == "443") || (!tls && port == "80");
  target.header_host = target.url_host;
  if (default_port) {
    target.header_host =
        name_host.find(':') != std::string::npos ? "[" + name_host + "]" : name_host;
  }
  return target;
}

TunnelClient::TunnelClient(TunnelDialOptions options, Target target)
    : options_(std::move(options)), target_(std::move(target)) {}

TunnelClient::~TunnelClient() = default;

Result<std::shared_ptr<TunnelClient>> TunnelClient::New(std::string_view server_address,
                                                        TunnelDialOptions options) {
  if (!options.dial) return Fail("httpmask: DialContext is nil");
  Target target = TRY(NormalizeDialTarget(server_address, options.tls, options.host_override));
  auto client = std::shared_ptr<TunnelClient>(new TunnelClient(std::move(options), target));
  tls::ClientConfig tls = client->options_.tls_config;
  tls.alpn = {"h2", "http/1.1"};
  const NetAddr url_host = TRY(NetAddr::Parse(target.url_host));
  client->preconnect_ = std::make_shared<PreconnectDialer>(
      url_host, target.dial_addr, target.server_name, tls, client->options_.dial);
  http::ClientOptions http;
  http.dial = [dialer = client->preconnect_](const Context& ctx, const NetAddr& server) {
    return dialer->DialContext(ctx, server);
  };
  http.dial_tls = [dialer = client->preconnect_](const Context& ctx, const NetAddr& server) {
    return dialer->DialTLSContext(ctx, server);
  };
  http.tls = std::move(tls);
  http.tls.server_name = target.server_name;
  http.http2 = client->options_.tls;
  http.max_idle_connections = 32;
  http.idle_timeout = 30s;
  http.response_header_timeout = client->options_.head_timeout;
  client->http_ = std::make_shared<http::Client>(std::move(http));
  return client;
}

Result<StreamPtr> TunnelClient::Dial(const Context& ctx, ClientEarlyHandshake* early) {
  const std::string mode = NormalizeTunnelMode(options_.mode);
  if (mode == "legacy") return Fail("legacy mode does not use http tunnel");
  if (mode == "ws") return Fail("ws mode does not support TunnelClient reuse");
  return DialSession(ctx, early);
}

Result<StreamPtr> TunnelClient::DialOnce(const Context& ctx, std::string_view server_address,
                                         TunnelDialOptions options, ClientEarlyHandshake* early) {
  const std::string mode = NormalizeTunnelMode(options.mode);
  if (mode == "legacy") return Fail("legacy mode does not use http tunnel");
  const std::shared_ptr<TunnelClient> client = TRY(New(server_address, std::move(options)));
  if (mode == "ws") return client->DialWebSocket(ctx, early);
  return client->DialSession(ctx, early);
}

void TunnelClient::CloseIdleConnections() {
  http_->CloseIdleConnections();
  preconnect_->pool()->Close();
}

Result<StreamPtr> TunnelClient::DialSession(const Context& ctx, ClientEarlyHandshake* early) {
  const std::string mode = NormalizeTunnelMode(options_.mode);
  if (mode != "auto") return DialMode(ctx, mode, early);
  const Result<StreamPtr> stream = DialMode(ctx.WithTimeout(3s), "stream", early);
  if (stream) return stream;
  if (early != nullptr) TRY(early->Renew());
  const Result<StreamPtr> poll = DialMode(ctx, "poll", early);
  if (poll) return poll;
  return Fail("auto tunnel failed: stream: {}; poll: {}", stream.error(), poll.error());
}

Result<StreamPtr> TunnelClient::DialWebSocket(const Context& ctx, ClientEarlyHandshake* early) {
  StreamPtr conn = TRY(options_.dial(ctx, target_.dial_addr));
  const auto steps = [&]() -> Result<StreamPtr> {
    if (options_.tls) {
      tls::ClientConfig config = options_.tls_config;
      config.server_name = target_.server_name;
      config.alpn = {"http/1.1"};
      conn = TRY(tls::Client(ctx, conn, config));
    }
    const Session session{nullptr,
                          nullptr,
                          target_,
                          "ws",
                          NormalizePathRoot(options_.path_root),
                          TunnelAuth::New(options_.auth_key),
                          {}};
    http::RequestHead request = session.Head("GET", "/ws", EarlyQuery(early));
    const std::string key = websocket::NewKey();
    request.headers.Set("Connection", "Upgrade");
    request.headers.Set("Upgrade", "websocket");
    request.headers.Set("Sec-WebSocket-Version", "13");
    request.headers.Set("Sec-WebSocket-Key", key);
    TRY(conn->Write(TRY(http::Serialize(request))));
    const BufferedConnPtr buffered = NewBufferedConn(conn);
    const std::string_view text = TRY(http::PeekHeadText(*buffered));
    const http::ResponseHead response = TRY(http::ParseResponseHead(text));
    TRY(websocket::CheckSwitched(response));
    if (response.headers.Get("Sec-WebSocket-Accept") != websocket::GetWebSocketSecAccept(key)) {
      return Fail("unexpected Sec-Websocket-Accept");
    }
    if (const std::string_view answer = Trim(response.headers.Get(kEarlyHeader));
        early != nullptr && !answer.empty()) {
      const Bytes payload = TRY(Base64Decode(answer, Base64::kRawUrl));
      TRY(early->HandleResponse(payload));
    }
    buffered->Discard(text.size());
    return StreamPtr(std::make_shared<websocket::Conn>(buffered, websocket::Side::kClient));
  };
  Result<StreamPtr> upgraded = SetupContextForConn(ctx, *conn, steps);
  if (!upgraded) conn->Close();
  return upgraded;
}

Result<StreamPtr> TunnelClient::DialMode(const Context& ctx, const std::string& mode,
                                         ClientEarlyHandshake* early) {
  const bool multiplex = ToLower(Trim(options_.multiplex)) == "on";
  Session session{http_, multiplex ? preconnect_ : nullptr,     target_,
                  mode,  NormalizePathRoot(options_.path_root), TunnelAuth::New(options_.auth_key),
                  {}};
  Error last(kErrEof);
  // The session's first requests each want a connection of their own; a session that does not
  // open wants none of them.
  ScopeExit stop_preconnect(preconnect_->Preconnect(ctx, options_.tls, multiplex ? 4 : 3));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      http_->CloseIdleConnections();
      if (!Sleep(ctx, 25ms)) return Fail(last);
      // The server may have taken the last one.
      if (early != nullptr) TRY(early->Renew());
    }
    const Result<http::Response> response =
        http_->Do(ctx, session.Head("GET", kSessionPath, EarlyQuery(early)));
    if (!response) {
      last = response.error();
      if (attempt < 2 && Retryable(last)) continue;
      return Fail(last);
    }
    const Result<Bytes> body = ReadAll(*response->body, 4096);
    const std::string text(body ? Trim(AsText(*body)) : "");
    if (response->status == 200) {
      const Result<Authorized> authorized = ParseAuthorizeResponse(text);
      if (!authorized) return Fail("{} authorize failed: {}", mode, Quote(text));
      if (early != nullptr && !authorized->early.empty()) {
        TRY(early->HandleResponse(authorized->early));
      }
      session.token = authorized->token;
      auto conn = std::make_shared<SplitConn>(std::move(session));
      conn->Run(conn);
      stop_preconnect.Dismiss();
      return StreamPtr(conn);
    }
    last =
        Error(fmt::format("{} authorize bad status: {} ({})", mode, response->StatusLine(), text));
    if (attempt < 2 && response->status >= 500) continue;
    return Fail(last);
  }
  return Fail(last);
}

}  // namespace kestrune::sudoku
