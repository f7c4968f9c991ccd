#include "core/Corvane/transport/mekya/client.h"

#include <atomic>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/transport/mkcp/dial.h"
#include "core/runtime/channel.h"
#include "core/runtime/pipe.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task.h"
#include "core/runtime/timer.h"
#include "core/wire/tls/alert.h"
#include "platform/random.h"

namespace kestrune::mekya {
namespace {

constexpr size_t kQueueSize = 256;
// Empty requests of one session that may be under way at once, so that a session whose server
// holds its responses does not pile them up.
constexpr size_t kMaxPollsInFlight = 8;
// Requests with datagrams of one session that may wait for their answer's head at once: over
// HTTP/1.1 each takes a connection of its own, and bodies sent as soon as they were gathered opened
// connections by the thousand while the first answers were on their way. The datagrams gather into
// fewer bodies meanwhile.
constexpr size_t kMaxUploadsInFlight = 8;
constexpr size_t kMaxDatagram = 65535;

}  // namespace

struct Client::Shared {
  Config config;
  Duration head_timeout{};
  Url url;
  std::vector<std::shared_ptr<http::Client>> transports;
  std::atomic<size_t> next{0};
  CancelSource lifetime;

  const std::shared_ptr<http::Client>& NextTransport() {
    return transports[next.fetch_add(1) % transports.size()];
  }
};

namespace {

// One session, which mKCP takes for its datagram socket.
class Session final : public PacketStream, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Client::Shared> client, NetAddr remote)
      : client_(std::move(client)),
        remote_(std::move(remote)),
        lifetime_(client_->lifetime.context()),
        id_(Base64Encode(platform::RandomBytes(16), Base64::kRawUrl)) {}

  // `conversation` is the mKCP conversation over the session, which a refusal ends.
  void Start(std::weak_ptr<mkcp::Conn> conversation) {
    conversation_ = std::move(conversation);
    (void)Spawn([self = shared_from_this()] {
      while (self->lifetime_.context().Check()) self->RunOnce();
    });
  }

  Result<Packet> ReadPacket() override {
    Result<Buffer> datagram = incoming_.Receive(lifetime_.context().WithDeadline(read_deadline_));
    if (!datagram) return Fail(Ended() ? Error(kErrClosed) : datagram.error());
    return Packet{std::move(*datagram), remote_};
  }

  Status WriteTo(ByteView payload, const NetAddr&) override {
    const Status sent =
        outgoing_.Send(lifetime_.context().WithDeadline(write_deadline_), Buffer::CopyOf(payload));
    if (!sent) return Fail(Ended() ? Error(kErrClosed) : sent.error());
    return {};
  }

  void Close() override {
    lifetime_.Cancel();
    incoming_.Close();
    outgoing_.Close();
    while (incoming_.TryReceive() || outgoing_.TryReceive()) {
    }
  }
  void SetReadDeadline(TimePoint deadline) override { read_deadline_ = deadline; }
  void SetWriteDeadline(TimePoint deadline) override { write_deadline_ = deadline; }
  NetAddr LocalAddr() const override { return {}; }

  // Why the last request failed, when no answer has come since.
  std::optional<Error> Failure() const {
    const std::lock_guard lock(failure_mutex_);
    return failure_;
  }

 private:
  bool Ended() const { return !lifetime_.context().Check() || incoming_.IsClosed(); }

  // Gathers one body and sends it.
  void RunOnce() {
    const Config& config = client_->config;
    const Context& alive = lifetime_.context();
    Buffer body;
    Context wait = alive.WithTimeout(client_->config.PollingInterval());
    const Duration delay = config.WriteDelay();
    if (carried_) {
      wait = alive.WithTimeout(delay);
      if (!Add(body, std::exchange(carried_, std::nullopt).value())) return Send(std::move(body));
    }
    bool first = body.empty();
    while (true) {
      Result<Buffer> datagram = outgoing_.Receive(wait);
      if (!datagram) {
        if (!alive.Check()) return;
        break;
      }
      if (std::exchange(first, false)) wait = alive.WithTimeout(delay);
      if (!Add(body, std::move(*datagram))) break;
    }
    Send(std::move(body));
  }

  // False when the body is full: the datagram waits for the next one then, unless it could never
  // fit any, in which case it goes alone.
  bool Add(Buffer& body, Buffer datagram) {
    if (datagram.size() > kMaxDatagram) return true;  // mKCP never sends one
    const int64_t limit = client_->config.max_request_size;
    if (limit > 0 && int64_t(body.size() + datagram.size() + 2) > limit) {
      if (body.empty()) {
        (void)WriteBundle(body, datagram);
      } else {
        carried_ = std::move(datagram);
      }
      return false;
    }
    (void)WriteBundle(body, datagram);
    return true;
  }

  // A poll holds its turn until its response ends, an upload until the response's head comes. A
  // poll that finds no turn is not sent: the responses that hold them carry what comes back, and
  // waiting for one to end, as late as the server's time for a response, would hold back what the
  // session has to send meanwhile.
  void Send(Buffer body) {
    const bool poll = body.empty();
    Semaphore& turns = poll ? polls_ : uploads_;
    if (poll ? !turns.TryAcquire() : !turns.Acquire(lifetime_.context())) return;
    const bool started = Spawn([self = shared_from_this(), body = std::move(body), poll] {
      const ScopeExit end([&] {
        if (poll) self->polls_.Release();
      });
      self->RoundTrip(body, [&] {
        if (!poll) self->uploads_.Release();
      });
    });
    if (!started) turns.Release();
  }

  void RoundTrip(ByteView body, const std::function<void()>& answered) {
    const Url& url = client_->url;
    http::RequestHead head;
    head.method = "POST";
    head.target = url.RequestUri();
    head.host = url.host;
    head.scheme = "https";
    head.headers.Add(std::string(kSessionHeader), id_);
    // A server that never answers would hold the request's turn, and with the session's turns all
    // held, the datagrams that mKCP sends, and so its timers, for as long as it kept silent. The
    // response's body is read under the same context.
    const auto request = std::make_shared<CancelSource>(lifetime_.context());
    Timer give_up([weak = std::weak_ptr(request)] {
      if (const auto source = weak.lock()) source->Cancel();
    });
    give_up.Reset(client_->head_timeout);
    Result<http::Response> response =
        client_->NextTransport()->Do(request->context(), std::move(head), body);
    give_up.Stop();
    answered();
    bool refused = false;
    {
      // One that we gave up on, or that the session's end cut short, failed for no fault of the
      // server's. A refusal, as a front gives a path that is not the session's, is a failure too.
      // One that comes before the server ever took the session tells that it never will, as does
      // our TLS's refusal of what the server sent, such as its certificate: the conversation ends
      // with it at once rather than once mKCP has heard nothing for 30 s. Later refusals may be a
      // front's passing trouble, and other failures the network's, which mKCP's patience outlasts.
      const std::lock_guard lock(failure_mutex_);
      if (response && response->status == 200) {
        failure_.reset();
        served_ = true;
      } else if (response) {
        failure_ = Error(fmt::format("bad status: {}", response->StatusLine()));
        refused = !served_;
      } else if (!request->context().IsDone()) {
        failure_ = response.error();
        refused = !served_ && tls::AlertFor(response.error()).has_value();
      }
    }
    if (refused) {
      if (const auto conversation = conversation_.lock()) conversation->Terminate();
    }
    // The datagrams are lost; mKCP sends them again. A refusal's body holds none.
    if (!response) return;
    if (response->status != 200) return response->body->Close();
    BundleReader bundles(*response->body);
    while (true) {
      Result<Buffer> datagram = bundles.Next();
      if (!datagram || !incoming_.Send(lifetime_.context(), std::move(*datagram))) break;
    }
    response->body->Close();
  }

  const std::shared_ptr<Client::Shared> client_;
  const NetAddr remote_;
  CancelSource lifetime_;
  const std::string id_;
  Channel<Buffer> outgoing_{kQueueSize};
  Channel<Buffer> incoming_{kQueueSize};
  Semaphore polls_{kMaxPollsInFlight};
  Semaphore uploads_{kMaxUploadsInFlight};
  std::optional<Buffer> carried_;  // the cycle's alone
  std::atomic<TimePoint> read_deadline_{kNoDeadline};
  std::atomic<TimePoint> write_deadline_{kNoDeadline};
  std::weak_ptr<mkcp::Conn> conversation_;  // set before the session starts
  mutable std::mutex failure_mutex_;
  std::optional<Error> failure_;
  bool served_ = false;  // a request of the session was answered 200
};

// The conversation as its user sees it. One that ends because its session's requests keep failing,
// as they do where the server's certificate is refused, fails with the last of those failures
// rather than end as though the server had ended it.
class Conversation final : public StreamWrapper {
 public:
  Conversation(mkcp::ConnPtr conn, std::shared_ptr<Session> session)
      : StreamWrapper(std::move(conn)), session_(std::move(session)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    Result<size_t> read = inner_->Read(buffer);
    if (!read && read.error().Is(kErrEof)) TRY(Check());
    return read;
  }
  Status Write(ByteView bytes) override { return Written(inner_->Write(bytes)); }
  Status WriteParts(std::span<const ByteView> parts) override {
    return Written(inner_->WriteParts(parts));
  }

 private:
  Status Check() const {
    const std::optional<Error> failure = session_->Failure();
    if (failure) return Fail(failure->Wrap("mekya: request failed"));
    return {};
  }
  Status Written(Status written) const {
    if (!written && written.error().Is(kErrClosedPipe)) TRY(Check());
    return written;
  }

  const std::shared_ptr<Session> session_;
};

}  // namespace

Result<Url> NormalizeUrl(std::string_view text) {
  if (text.empty()) return Fail("mekya: empty url");
  std::string full(text);
  if (!Contains(full, "://")) full = "https://" + full;
  Url url = TRY(Url::Parse(full));
  if (url.scheme != "https") return Fail("mekya: unsupported url scheme {}", Quote(url.scheme));
  if (url.host.empty()) return Fail("mekya: empty url host");
  return url;
}

Result<std::shared_ptr<Client>> Client::New(const Config& config, DialTls dial,
                                            Duration head_timeout) {
  std::shared_ptr<Client> client(new Client());
  client->shared_ = std::make_shared<Shared>();
  Shared& shared = *client->shared_;
  shared.config = config;
  shared.head_timeout = head_timeout;
  shared.url = TRY(NormalizeUrl(config.url));
  TRY(config.kcp.Check());
  const auto connect = [dial](const Context& ctx, const NetAddr&) { return dial(ctx); };
  for (size_t i = 0; i < config.PoolSize(); ++i) {
    shared.transports.push_back(std::make_shared<http::Client>(
        http::ClientOptions{.dial = connect, .dial_tls = connect, .idle_timeout = 90s}));
  }
  return client;
}

Result<StreamPtr> Client::Dial(const Context& ctx) {
  TRY(shared_->lifetime.context().Check());
  TRY(ctx.Check());
  const Url& url = shared_->url;
  uint16_t port = 443;
  if (!url.Port().empty()) port = TRY(ParseInt<uint16_t>(url.Port()));
  const NetAddr remote = NetAddr::FromHost(url.Hostname(), port);
  auto session = std::make_shared<Session>(shared_, remote);
  Result<mkcp::ConnPtr> conn = mkcp::Dial(session, remote, shared_->config.kcp);
  if (!conn) {
    session->Close();
    return Fail(conn.error());
  }
  session->Start(*conn);
  return StreamPtr(std::make_shared<Conversation>(std::move(*conn), std::move(session)));
}

void Client::Close() {
  if (!shared_) return;
  shared_->lifetime.Cancel();
  for (const auto& transport : shared_->transports) transport->CloseIdleConnections();
}

}  // namespace kestrune::mekya
