/*
 * Sends requests over connections that it keeps by origin, and opens a new one when none will do.
 * Open and Do both go through Start, which takes a kept connection or calls Connect, settles on
 * HTTP/1 or HTTP/2, and starts the call. An HTTP/2 session is kept as soon as it exists and is
 * shared, while an HTTP/1 connection comes back only when its call is destroyed. A kept connection
 * may have died unnoticed, so a failure on one can lead to a second attempt on a new one.
 */
#include "core/wire/http/client.h"

#include <list>

#include "base/url.h"
#include "core/runtime/timer.h"
#include "core/wire/http/calls.h"
#include "core/wire/tls/client.h"

namespace kestrune::http {
namespace {

constexpr Duration kHandshakeTimeout = 10s;
constexpr Duration kPingAfter = 15s;

// An idle connection that has anything to say, be it only its end, is of no more use.
bool IsQuiet(BufferedConn& conn) {
  conn.SetReadDeadline(After(1ms));
  const auto heard = conn.Peek(1);
  return !heard && heard.error().IsTimeout();
}

}  // namespace

// The connections that are kept, by origin: idle HTTP/1 ones, and HTTP/2 sessions, which are
// shared.
class Client::Connections : public std::enable_shared_from_this<Connections> {
 public:
  // Start fills in either http1 or http2, never both. For an HTTP/1 connection `since` is when it
  // became idle, as the entry is made anew each time a call gives it back.
  struct Kept {
    std::string origin;
    BufferedConnPtr http1;
    Http2SessionPtr http2;
    TimePoint since = Now();
  };

  Connections(size_t capacity, Duration idle_timeout)
      : capacity_(capacity), idle_timeout_(idle_timeout) {}

  std::optional<Kept> Find(const std::string& origin) {
    // Declared before the lock and so destroyed after it is released, which keeps the closing of
    // connections out of the time that mutex_ is held.
    std::list<Kept> stale;
    std::lock_guard lock(mutex_);
    TakeStale(stale);
    const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& entry) {
      return entry.origin == origin && (!entry.http2 || entry.http2->CanTakeNewRequest());
    });
    if (found == kept_.end()) return std::nullopt;
    Kept usable = *found;
    // An HTTP/1 connection serves one call at a time and leaves the list until that call returns
    // it. A session stays for others to find.
    if (usable.http1) kept_.erase(found);
    return usable;
  }

  void Keep(Kept connection) {
    std::list<Kept> surplus;
    std::lock_guard lock(mutex_);
    kept_.push_front(std::move(connection));
    // Each call adds one entry, so dropping one is enough. With a capacity of 0 that is the entry
    // just added, and nothing is kept.
    if (kept_.size() > capacity_) surplus.splice(surplus.end(), kept_, std::prev(kept_.end()));
    if (!sweep_due_) ScheduleSweep();
  }

  void Clear() {
    std::list<Kept> all;
    std::lock_guard lock(mutex_);
    all.swap(kept_);
  }

 private:
  void TakeStale(std::list<Kept>& stale) {
    for (auto next = kept_.begin(); next != kept_.end();) {
      // The iterator moves on before the splice, after which the entry belongs to the other list.
      const auto entry = next++;
      if (entry->http2 ? entry->http2->IsClosed() : Now() - entry->since > idle_timeout_) {
        stale.splice(stale.end(), kept_, entry);
      }
    }
  }

  // Sessions end by themselves. An HTTP/1 connection would stay for as long as no request came.
  void ScheduleSweep() {
    // New entries go to the front, so the first HTTP/1 entry from the back has been idle the
    // longest.
    const auto oldest = std::find_if(kept_.rbegin(), kept_.rend(),
                                     [](const Kept& entry) { return entry.http1 != nullptr; });
    sweep_due_ = oldest != kept_.rend();
    if (!sweep_due_) return;
    if (!sweeper_) {
      // The timer belongs to this object, and a strong pointer in its callback would keep both
      // alive for good.
      sweeper_.emplace([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->Sweep();
      });
    }
    // With a timeout of 90 s and an oldest entry kept 30 s ago, the sweep comes in 60 s.
    sweeper_->Reset(idle_timeout_ - (Now() - oldest->since));
  }

  void Sweep() {
    std::list<Kept> stale;
    std::lock_guard lock(mutex_);
    TakeStale(stale);
    ScheduleSweep();
  }

  const size_t capacity_;
  const Duration idle_timeout_;
  std::mutex mutex_;
  std::list<Kept> kept_;  // most recent first; dropped outside the lock
  std::optional<Timer> sweeper_;
  bool sweep_due_ = false;
};

// What Start gives once it has a connection, though `call` may still hold a failure. When no
// connection can be made Start itself fails, and neither Open nor Do tries again.
struct Client::Opened {
  Result<CallPtr> call;
  bool reused;
};

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      kept_(std::make_shared<Connections>(options_.max_idle_connections, options_.idle_timeout)) {}

Client::~Client() = default;

Result<StreamPtr> Client::Connect(const Context& ctx, const RequestHead& request) const {
  if (request.scheme != "http" && request.scheme != "https") {
    return Fail("unsupported protocol scheme \"{}\"", request.scheme);
  }
  const Url origin{.scheme = request.scheme, .host = request.host};
  const NetAddr server = TRY(NetAddr::Parse(origin.HostPort()));
  if (!server.IsValid()) return Fail("http: no Host in request URL");
  if (request.scheme == "https" && !options_.prior_knowledge && options_.dial_tls) {
    return options_.dial_tls(ctx, server);
  }
  StreamPtr conn = TRY(options_.dial(ctx, server));
  if (request.scheme == "http" || options_.prior_knowledge) return conn;

  tls::ClientConfig config = options_.tls;
  if (config.server_name.empty()) config.server_name = server.Host();
  config.alpn = {"http/1.1"};
  // ALPN names are listed by preference, so h2 goes in front.
  if (options_.http2) config.alpn.insert(config.alpn.begin(), "h2");
  // The handshake's limit starts here and does not include the dialling, which has only the
  // context's.
  return TRY(tls::Client(ctx.WithTimeout(kHandshakeTimeout), std::move(conn), config));
}

Result<Client::Opened> Client::Start(const Context& ctx, const RequestHead& request, bool has_body,
                                     Reuse reuse) {
  TRY(request.Validate());
  const std::string origin = request.scheme + "://" + request.host;
  std::optional<Connections::Kept> way;
  // Each pass drops an HTTP/1 connection that proved unfit, since Find has already taken it off
  // the list, until one is good or none is left and `way` is empty.
  while (reuse != Reuse::kNever && (way = kept_->Find(origin))) {
    if (way->http2 || reuse == Reuse::kAtOnce || IsQuiet(*way->http1)) break;
  }
  const bool reused = way.has_value();
  if (!reused) {
    StreamPtr conn = TRY(Connect(ctx, request));
    way = {origin};
    // Only TLS that this client asked for h2 may choose it: a proxy's own TLS beneath the stream
    // says nothing of what the server at the far end speaks.
    const bool offered_h2 = request.scheme == "https" && options_.http2;
    if (options_.prior_knowledge ||
        (offered_h2 && tls::GetTLSConnectionState(*conn).alpn == "h2")) {
      const mux::Liveness liveness{.ping_after = kPingAfter, .idle_timeout = options_.idle_timeout};
      way->http2 = Http2Session::NewClient(std::move(conn), {liveness});
      // Kept before the first request starts, so that others to the same origin can share the
      // session at once.
      kept_->Keep(*way);
    } else {
      way->http1 = NewBufferedConn(std::move(conn));
    }
  }
  if (way->http2) return Opened{StartHttp2Call(*way->http2, request, has_body), reused};

  // A call may outlive the client. Its connection then has nowhere to return to and is let go.
  const auto keep = [weak = std::weak_ptr(kept_), origin](BufferedConnPtr conn) {
    if (const auto kept = weak.lock()) kept->Keep({origin, std::move(conn)});
  };
  const auto start = [&] { return StartHttp1Call(way->http1, request, has_body, keep); };
  return Opened{SetupContextForConn(ctx, *way->http1, start), reused};
}

Result<CallPtr> Client::Open(const Context& ctx, const RequestHead& request, bool has_body) {
  Opened opened = TRY(Start(ctx, request, has_body, Reuse::kAfterChecking));
  // The caller has no call yet and so has written no body, which makes a second start harmless.
  if (!opened.call && opened.reused) opened = TRY(Start(ctx, request, has_body, Reuse::kNever));
  return std::move(opened.call);
}

Result<Response> Client::Do(const Context& ctx, RequestHead request, ByteView body, bool repeatable,
                            const CallSeen& seen) {
  const bool only_asks = request.method == "GET" || request.method == "HEAD";
  // A GET or HEAD without a body goes without a length, while an empty POST says 0.
  if (!body.empty() || !only_asks) {
    request.headers.Set("Content-Length", std::to_string(body.size()));
  }
  const auto complete = [&](Result<CallPtr> opened) -> Result<Response> {
    const CallPtr call = BindCall(ctx, TRY(std::move(opened)));
    if (seen) seen(call);
    // A server may answer, and stop reading, before the body is through.
    Status sent = body.empty() ? Status() : call->Write(body);
    if (sent && !body.empty()) sent = call->CloseWrite();
    const bool bounded = options_.response_header_timeout > 0s;
    if (bounded) {
      // The earlier of the two holds: with 30 s left in the context and a limit of 10 s, the head
      // has 10 s.
      call->SetReadDeadline(std::min(ctx.deadline(), After(options_.response_header_timeout)));
    }
    Result<ResponseHead> head = call->ReadResponse();
    // The body's reads are the context's again; an end that came meanwhile stays.
    if (bounded) call->SetReadDeadline(ctx.IsDone() ? kExpired : ctx.deadline());
    // A response that came wins over a failed write. Without one, the write's error is given, as
    // it came first.
    if (!head) return Fail(sent ? head.error() : sent.error());
    return Response{std::move(*head), call};
  };

  repeatable |= only_asks;
  // A repeatable request skips the check for quiet, because a dead connection costs it only
  // another attempt. The second pass never reuses, so there are at most two.
  for (Reuse reuse = repeatable ? Reuse::kAtOnce : Reuse::kAfterChecking;; reuse = Reuse::kNever) {
    Opened opened = TRY(Start(ctx, request, !body.empty(), reuse));
    const bool never_sent = !opened.call;
    Result<Response> response = complete(std::move(opened.call));
    if (response || !opened.reused || ctx.IsDone()) return response;
    // A request that isn't repeatable goes again only if its call never started or the server
    // refused the stream. A POST whose connection broke while it waited for the response returns
    // that error, since the server may have acted on it.
    if (!repeatable && !never_sent && !response.error().Is(kErrStreamRefused)) {
      return response;
    }
  }
}

void Client::CloseIdleConnections() { kept_->Clear(); }

}  // namespace kestrune::http
