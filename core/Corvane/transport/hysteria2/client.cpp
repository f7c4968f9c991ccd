#include "core/Corvane/transport/hysteria2/client.h"

#include "core/Corvane/transport/hysteria2/protocol.h"
#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/task_group.h"
#include "core/wire/http3/client.h"
#include "core/wire/http3/errors.h"

namespace kestrune::hysteria2 {
namespace {

class UdpSession;

}  // namespace

struct Client::Link {
  quic::ConnectionPtr connection;
  std::unique_ptr<http3::Client> http;  // its control streams live as long as the link
  bool udp = false;
  size_t udp_mtu = 0;

  std::mutex mutex;
  std::map<uint32_t, std::weak_ptr<UdpSession>> sessions;
  uint32_t next_session = 1;
  bool ended = false;  // no more datagrams come: the connection is over
  TaskGroup tasks;

  bool Alive() const { return !connection->Reason(); }
  void ReadDatagrams();
};

namespace {

// One UDP session: its id is unique on the link, its queue drops what the reader leaves.
class UdpSession final : public PacketStream {
 public:
  static constexpr size_t kQueue = 1024;

  UdpSession(std::shared_ptr<Client::Link> link, uint32_t id) : link_(std::move(link)), id_(id) {}
  ~UdpSession() override { Close(); }

  // Only the link's datagram reader calls this.
  void Deliver(const UdpMessage& message) {
    std::optional<Defragger::Whole> whole = defragger_.Feed(message);
    if (!whole) return;
    const Result<NetAddr> from = NetAddr::Parse(whole->address);
    if (!from) return;
    Buffer data =
        whole->payload.empty() ? Buffer::CopyOf(message.payload) : Buffer::CopyOf(whole->payload);
    (void)incoming_.TrySend(Packet{std::move(data), *from});
  }

  Result<Packet> ReadPacket() override {
    TimePoint deadline;
    {
      const std::lock_guard lock(mutex_);
      deadline = read_deadline_;
    }
    Result<Packet> packet = incoming_.Receive(Context().WithDeadline(deadline));
    if (!packet && packet.error().Is(kErrChannelClosed)) return Fail(kErrClosed);
    if (!packet && deadline != kNoDeadline && Now() >= deadline) return Fail(kErrTimeout);
    return packet;
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (incoming_.IsClosed()) return Fail(kErrClosed);
    const UdpMessage message{.session_id = id_, .address = to.ToString(), .payload = payload};
    return SendUdpMessage(*link_->connection, message, link_->udp_mtu);
  }

  void Close() override {
    incoming_.Close();
    const std::lock_guard lock(link_->mutex);
    const auto it = link_->sessions.find(id_);
    if (it == link_->sessions.end()) return;
    const std::shared_ptr<UdpSession> held = it->second.lock();
    if (!held || held.get() == this) link_->sessions.erase(it);
  }
  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    read_deadline_ = deadline;
  }
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return link_->connection->LocalAddr(); }

 private:
  const std::shared_ptr<Client::Link> link_;
  const uint32_t id_;
  Defragger defragger_;
  Channel<Packet> incoming_{kQueue};
  std::mutex mutex_;
  TimePoint read_deadline_ = kNoDeadline;
};

}  // namespace

void Client::Link::ReadDatagrams() {
  for (;;) {
    Result<Buffer> datagram = connection->ReceiveDatagram(tasks.context());
    if (!datagram) break;
    const Result<UdpMessage> message = UdpMessage::Parse(*datagram);
    if (!message) continue;
    std::shared_ptr<UdpSession> session;
    {
      const std::lock_guard lock(mutex);
      const auto it = sessions.find(message->session_id);
      if (it != sessions.end()) session = it->second.lock();
    }
    if (session) session->Deliver(*message);
  }
  // Their readers would wait for what can no longer come.
  std::vector<std::shared_ptr<UdpSession>> ending;
  {
    const std::lock_guard lock(mutex);
    ended = true;
    for (const auto& [id, weak] : sessions) {
      if (std::shared_ptr<UdpSession> session = weak.lock()) ending.push_back(std::move(session));
    }
  }
  for (const std::shared_ptr<UdpSession>& session : ending) session->Close();
}

std::shared_ptr<Client> Client::New(ClientOptions options) {
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::~Client() { Close(); }

void Client::Close(std::string_view reason) {
  std::shared_ptr<Link> link;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    link = std::move(link_);
  }
  closing_.Cancel();
  if (link) {
    link->connection->CloseWithError(kCloseNoError, reason);
    link->tasks.Cancel();
  }
}

Result<std::shared_ptr<Client::Link>> Client::Current(const Context& ctx) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClientClosed);
    if (link_ && link_->Alive()) return link_;
  }
  // One dial at a time; the others wait for it and take its link. Close gives up the wait.
  CancelSource attempt(ctx);
  const CancelHook on_close(closing_.context(), [&attempt] { attempt.Cancel(); });
  TRY(connecting_.Lock(attempt.context()));
  const std::lock_guard connecting(connecting_, std::adopt_lock);
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClientClosed);
    if (link_ && link_->Alive()) return link_;
  }
  std::shared_ptr<Link> link = TRY(Connect(attempt.context()));
  const std::lock_guard lock(mutex_);
  if (closed_) {
    link->connection->CloseWithError(kCloseNoError, "");
    return Fail(kErrClientClosed);
  }
  if (link_) link_->tasks.Cancel();
  link_ = link;
  return link;
}

Result<std::shared_ptr<Client::Link>> Client::Connect(const Context& ctx) {
  quic::ConnectionPtr connection = TRY(options_.dial(ctx));
  auto fail = [&](const Error& error) -> Failure {
    connection->CloseWithError(kCloseProtocolError, "");
    return Fail(error);
  };
  auto http = http3::Client::New(connection);
  if (!http) return fail(http.error());
  http3::Request request;
  request.head.method = "POST";
  request.head.target = std::string(kAuthPath);
  request.head.host = std::string(kAuthHost);
  request.head.headers.Add(std::string(kHeaderAuth), options_.password);
  request.head.headers.Add(std::string(kHeaderRx), std::to_string(options_.recv_bps));
  request.head.headers.Add(std::string(kHeaderPadding), Padding(256, 2048));
  auto response = [&]() -> Result<http::ResponseHead> {
    const http3::MessageStreamPtr stream = TRY((*http)->Send(ctx, request));
    // The answer has no body, so its head is all there is to wait for: a server need not end the
    // stream after it.
    Result<http::ResponseHead> head =
        SetupContextForConn(ctx, *stream, [&]() -> Result<http::ResponseHead> {
          TRY(stream->CloseWrite());
          return http3::Client::ReadResponse(*stream);
        });
    if (!head) {
      stream->Abort(Error(http3::kErrRequestCancelled));
    } else {
      stream->Close();
    }
    return head;
  }();
  if (!response) return fail(response.error());
  if (response->status != kStatusAuthOk) {
    return fail(Error(kErrAuth, fmt::format("status {}", response->status)));
  }
  const uint64_t rate = ClientSendRate(response->headers.Get(kHeaderRx), options_.send_bps);
  if (rate > 0) {
    connection->SetCongestionController(tuic::congestion_v2::BrutalSender::New(rate));
  } else if (options_.set_congestion) {
    options_.set_congestion(*connection);
  }
  auto link = std::make_shared<Link>();
  link->connection = std::move(connection);
  link->http = std::move(*http);
  link->udp = ParseBool(response->headers.Get(kHeaderUdp));
  link->udp_mtu = options_.udp_mtu;
  if (link->udp) {
    link->tasks.Spawn([link] { link->ReadDatagrams(); });
  }
  return link;
}

Result<StreamPtr> Client::DialConn(const Context& ctx, std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressLength) {
    return Fail("hysteria2: bad address {}", address);
  }
  std::shared_ptr<Link> link = TRY(Current(ctx));
  Result<quic::StreamPtr> stream = link->connection->OpenStreamSync(ctx);
  if (!stream && !link->Alive()) {
    // The connection ended since it was last used: one more, once.
    link = TRY(Current(ctx));
    stream = link->connection->OpenStreamSync(ctx);
  }
  if (!stream) return Fail(stream.error());
  const auto conn = std::make_shared<BufferedConn>(*stream);
  const Result<TcpResponse> response =
      SetupContextForConn(ctx, *conn, [&]() -> Result<TcpResponse> {
        TRY(conn->Write(EncodeTcpRequest(address)));
        return ReadTcpResponse(*conn);
      });
  if (!response || !response->ok) {
    conn->Close();
    if (!response) return Fail(response.error());
    return Fail("hysteria2: {}", response->message);
  }
  return conn;
}

Result<PacketStreamPtr> Client::ListenPacket(const Context& ctx) {
  const std::shared_ptr<Link> link = TRY(Current(ctx));
  if (!link->udp) return Fail("hysteria2: UDP not enabled");
  const std::lock_guard lock(link->mutex);
  if (link->ended) return Fail(kErrClosed);
  uint32_t id = link->next_session++;
  while (link->sessions.contains(id)) id = link->next_session++;
  auto session = std::make_shared<UdpSession>(link, id);
  link->sessions[id] = session;
  return session;
}

}  // namespace kestrune::hysteria2
