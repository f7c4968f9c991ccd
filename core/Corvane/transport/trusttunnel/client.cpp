#include "core/Corvane/transport/trusttunnel/client.h"

#include <algorithm>

#include "base/scope_exit.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/http3/client.h"

namespace kestrune::trusttunnel {
namespace {

constexpr Duration kIdleTimeout = std::chrono::seconds(30);

Status CheckAlpn(std::vector<std::string>& alpn, std::string_view needed) {
  if (alpn.empty()) {
    alpn.emplace_back(needed);
    return {};
  }
  if (std::find(alpn.begin(), alpn.end(), needed) == alpn.end()) {
    return Fail("require alpn {}", needed);
  }
  return {};
}

Error UnexpectedStatus(int status) {
  return Error(fmt::format("unexpected status code: {}", status));
}

// A CONNECT stream: writes go out at once, and the first read waits for the answer.
class TunnelStream final : public StreamWrapper {
 public:
  TunnelStream(StreamPtr inner, std::function<Result<int>()> answer,
               std::function<void()> on_established, std::function<void()> release)
      : StreamWrapper(std::move(inner)),
        answer_(std::move(answer)),
        on_established_(std::move(on_established)),
        release_(std::move(release)) {}
  ~TunnelStream() override { Release(); }

  Result<size_t> Read(MutableBytes buffer) override {
    TRY(Establish());
    return inner_->Read(buffer);
  }
  Status WaitReadable() override {
    TRY(Establish());
    return inner_->WaitReadable();
  }
  Status Write(ByteView bytes) override {
    TRY(Failure());
    return inner_->Write(bytes);
  }
  Status WriteParts(std::span<const ByteView> parts) override {
    TRY(Failure());
    return inner_->WriteParts(parts);
  }
  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    read_deadline_.store(deadline.time_since_epoch().count());
    inner_->SetReadDeadline(deadline);
  }
  void Close() override {
    {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = Error(kErrClosed);
    }
    inner_->Close();
    Release();
  }

 private:
  Status Failure() const {
    const std::lock_guard lock(mutex_);
    if (failure_) return Fail(*failure_);
    return {};
  }

  // Only the reader comes here, so no two tasks wait for the answer at once.
  Status Establish() {
    if (established_) return {};
    TRY(Failure());
    const TimePoint deadline{Duration(read_deadline_.load())};
    inner_->SetReadDeadline(
        std::min(deadline == TimePoint() ? kNoDeadline : deadline, After(kAnswerTimeout)));
    Result<int> status = answer_();
    {
      // The caller's, as it stands now: it may have set another meanwhile.
      const std::lock_guard lock(mutex_);
      const TimePoint latest{Duration(read_deadline_.load())};
      inner_->SetReadDeadline(latest == TimePoint() ? kNoDeadline : latest);
    }
    std::optional<Error> failure;
    if (!status) {
      failure = status.error();
    } else if (*status != 200) {
      failure = UnexpectedStatus(*status);
    }
    if (failure) {
      {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = *failure;
      }
      inner_->Close();
      return Fail(*failure);
    }
    established_ = true;
    on_established_();
    return {};
  }

  void Release() {
    if (!released_.exchange(true)) release_();
  }

  const std::function<Result<int>()> answer_;
  const std::function<void()> on_established_;
  const std::function<void()> release_;
  bool established_ = false;
  std::atomic<bool> released_ = false;
  std::atomic<TimePoint::rep> read_deadline_ = 0;
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
};

http::RequestHead ConnectHead(std::string_view server, std::string_view target,
                              const std::string& auth) {
  http::RequestHead head;
  head.method = "CONNECT";
  head.target = std::string(target);
  head.host = std::string(target);
  head.headers.Add("User-Agent", UserAgentFor(target));
  head.headers.Add("Proxy-Authorization", auth);
  (void)server;
  return head;
}

}  // namespace

// The connection to the server, made on demand and again once it has broken.
class Client::Carrier {
 public:
  explicit Carrier(const ClientOptions& options) : options_(options) {}

  Result<Opened> Send(const Context& ctx, http::RequestHead head, bool has_body) {
    if (options_.quic) {
      const std::shared_ptr<http3::Client> client = TRY(Http3(ctx));
      Result<http3::MessageStreamPtr> stream = client->Send(ctx, {.head = std::move(head)});
      if (!stream) {
        Drop(client.get());
        return Fail(stream.error());
      }
      if (!has_body) TRY((*stream)->CloseWrite());
      http3::MessageStreamPtr opened = *stream;
      return Opened{opened, [opened]() -> Result<int> {
                      return TRY(http3::Client::ReadResponse(*opened)).status;
                    }};
    }
    const http::Http2SessionPtr session = TRY(Http2(ctx));
    Result<http::Http2StreamPtr> stream = session->OpenRequest(head, has_body);
    if (!stream) {
      Drop(session.get());
      return Fail(stream.error());
    }
    http::Http2StreamPtr opened = *stream;
    return Opened{opened, [opened]() -> Result<int> { return TRY(opened->ReadResponse()).status; }};
  }

  // Drops the connection; with `for_good`, one that a dial under way makes is dropped as well.
  void Reset(bool for_good) {
    http::Http2SessionPtr h2;
    std::shared_ptr<http3::Client> h3;
    {
      const std::lock_guard lock(mutex_);
      closed_ = closed_ || for_good;
      h2 = std::exchange(h2_, nullptr);
      h3 = std::exchange(h3_, nullptr);
    }
    if (h2) h2->Close();
    if (h3) h3->session().connection().CloseWithError(0, "");
  }

 private:
  Result<http::Http2SessionPtr> Http2(const Context& ctx) {
    TRY(connecting_.Lock(ctx));
    const std::lock_guard connecting(connecting_, std::adopt_lock);
    {
      const std::lock_guard lock(mutex_);
      if (h2_ && !h2_->IsClosed() && h2_->CanTakeNewRequest()) return h2_;
    }
    const NetAddr server = TRY(NetAddr::Parse(options_.server));
    const StreamPtr raw = TRY(options_.dialer->DialContext(ctx, "tcp", server));
    Result<StreamPtr> secured = carrier::StreamTLSConn(ctx, raw, *options_.tls);
    if (!secured) {
      raw->Close();
      return Fail(secured.error());
    }
    auto session =
        http::Http2Session::NewClient(*secured, {.liveness = {.idle_timeout = kIdleTimeout}});
    const std::lock_guard lock(mutex_);
    if (closed_) {
      session->Close();
      return Fail(kErrClosed);
    }
    h2_ = session;
    return session;
  }

  Result<std::shared_ptr<http3::Client>> Http3(const Context& ctx) {
    TRY(connecting_.Lock(ctx));
    const std::lock_guard connecting(connecting_, std::adopt_lock);
    {
      const std::lock_guard lock(mutex_);
      if (h3_ && !h3_->session().connection().Reason() && !h3_->session().GoawayId()) return h3_;
    }
    tls::ClientConfig tls = TRY(options_.tls->ToStdConfig());
    TRY(options_.tls->ech.ClientHandle(ctx, tls));
    quic::Config config;
    config.versions = {quic::kVersion1};
    config.max_idle_timeout = std::chrono::seconds(74);
    config.initial_stream_window = 128 * 1024;
    const dialer::Options dial_options =
        options_.dial_options ? options_.dial_options() : dialer::Options();
    const std::shared_ptr<tuic::PacketDialer> packets = tuic::PacketDialerOf(options_.dialer);
    const tuic::QuicDial dialed =
        TRY(tuic::DialQuic(ctx, options_.server, dial_options, *packets, tls, config, true));
    tuic::SetCongestionController(*dialed.connection, options_.congestion_controller, options_.cwnd,
                                  options_.bbr_profile);
    Result<std::unique_ptr<http3::Client>> client = http3::Client::New(dialed.connection);
    if (!client) {
      dialed.connection->CloseWithError(0, "");
      return Fail(client.error());
    }
    std::shared_ptr<http3::Client> shared = std::move(*client);
    const std::lock_guard lock(mutex_);
    if (closed_) {
      dialed.connection->CloseWithError(0, "");
      return Fail(kErrClosed);
    }
    h3_ = shared;
    return shared;
  }

  // A connection that could not open a stream is of no more use.
  void Drop(const void* which) {
    const std::lock_guard lock(mutex_);
    if (h2_.get() == which) h2_ = nullptr;
    if (h3_.get() == which) h3_ = nullptr;
  }

  const ClientOptions& options_;
  Mutex connecting_;
  std::mutex mutex_;
  bool closed_ = false;
  http::Http2SessionPtr h2_;
  std::shared_ptr<http3::Client> h3_;
};

Result<std::shared_ptr<Client>> Client::New(const ClientOptions& options) {
  TRY(CheckAlpn(options.tls->next_protos, options.quic ? "h3" : "h2"));
  if (options.quic) TRY(options.tls->ToStdConfig());
  return std::shared_ptr<Client>(new Client(options));
}

Client::Client(const ClientOptions& options)
    : options_(options),
      auth_(http::BasicAuth(options.username, options.password)),
      carrier_(std::make_unique<Carrier>(options_)) {
  Rearm();
}

Client::~Client() { Close(); }

Result<Client::Opened> Client::SendRequest(const Context& ctx, std::string_view target,
                                           bool has_body) {
  return carrier_->Send(ctx, ConnectHead(options_.server, target, auth_), has_body);
}

Result<StreamPtr> Client::OpenStream(const Context& ctx, std::string_view target) {
  Start();
  Opened opened = TRY(SendRequest(ctx, target, true));
  count_.fetch_add(1);
  const std::weak_ptr<Client> weak = weak_from_this();
  return std::make_shared<TunnelStream>(
      std::move(opened.stream), std::move(opened.answer),
      [weak] {
        if (const auto self = weak.lock()) self->Rearm();
      },
      [self = shared_from_this()] { self->count_.fetch_sub(1); });
}

Result<StreamPtr> Client::Dial(const Context& ctx, std::string_view target) {
  return OpenStream(ctx, target);
}

Result<PacketStreamPtr> Client::ListenPacket(const Context& ctx) {
  return NewClientPacketConn(TRY(OpenStream(ctx, kUdpTarget)));
}

Result<IcmpConnPtr> Client::ListenICMP(const Context& ctx) {
  return std::make_shared<IcmpConn>(TRY(OpenStream(ctx, kIcmpTarget)));
}

Status Client::HealthCheck(const Context& ctx) {
  ScopeExit rearm([this] { Rearm(); });
  Opened opened = TRY(SendRequest(ctx, kCheckTarget, false));
  opened.stream->SetReadDeadline(ctx.deadline());
  const Result<int> status = opened.answer();
  opened.stream->Close();
  if (!status) return Fail(status.error());
  if (*status != 200) return Fail(UnexpectedStatus(*status));
  return {};
}

void Client::Start() {
  if (!options_.health_check) return;
  std::call_once(started_, [this] {
    tasks_.Spawn([weak = weak_from_this(), ctx = tasks_.context()] { Probes(weak, ctx); });
  });
}

void Client::Probes(const std::weak_ptr<Client>& weak, const Context& ctx) {
  for (;;) {
    Duration wait{};
    {
      const ClientPtr self = weak.lock();
      if (!self) return;
      const TimePoint due = TimePoint(Duration(self->quiet_since_.load())) + kProbeInterval;
      if (Now() >= due) {
        (void)self->HealthCheck(ctx.WithTimeout(kProbeInterval));
        continue;
      }
      wait = due - Now();
    }
    if (!Sleep(ctx, wait)) return;
  }
}

void Client::ResetConnections() {
  carrier_->Reset(false);
  Rearm();
}

void Client::Close() {
  tasks_.Cancel();
  carrier_->Reset(true);
}

Result<std::unique_ptr<PoolClient>> PoolClient::New(ClientOptions options) {
  if (options.max_connections == 0 && options.min_streams == 0 && options.max_streams == 0) {
    options.max_connections = 8;
    options.min_streams = 5;
  }
  auto pool = std::unique_ptr<PoolClient>(new PoolClient(std::move(options)));
  pool->clients_.push_back(TRY(Client::New(pool->options_)));
  return pool;
}

Result<ClientPtr> PoolClient::Pick() {
  const std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrClosed);
  ClientPtr picked;
  for (const ClientPtr& client : clients_) {
    if (!picked || client->OpenStreams() < picked->OpenStreams()) picked = client;
  }
  const auto use = [&]() -> bool {
    if (!picked) return false;
    const int64_t count = picked->OpenStreams();
    if (count == 0) return true;
    if (options_.max_connections > 0) {
      return clients_.size() >= size_t(options_.max_connections) || count < options_.min_streams;
    }
    return options_.max_streams > 0 && count < options_.max_streams;
  };
  if (use()) return picked;
  ClientPtr added = TRY(Client::New(options_));
  clients_.push_back(added);
  return added;
}

Result<StreamPtr> PoolClient::Dial(const Context& ctx, std::string_view target) {
  return TRY(Pick())->Dial(ctx, target);
}

Result<PacketStreamPtr> PoolClient::ListenPacket(const Context& ctx) {
  return TRY(Pick())->ListenPacket(ctx);
}

Result<IcmpConnPtr> PoolClient::ListenICMP(const Context& ctx) {
  return TRY(Pick())->ListenICMP(ctx);
}

void PoolClient::Close() {
  std::vector<ClientPtr> clients;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    clients = std::exchange(clients_, {});
  }
  for (const ClientPtr& client : clients) client->Close();
}

size_t PoolClient::ClientCount() const {
  const std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace kestrune::trusttunnel
