#include "core/Corvane/transport/hysteria/core/client.h"

#include "core/Corvane/transport/hysteria/conns/hop_packet_stream.h"
#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "core/Corvane/transport/hysteria/core/protocol.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "platform/random.h"

namespace kestrune::hysteria {

constexpr Duration kControlStreamTimeout = std::chrono::seconds(10);
constexpr size_t kSessionQueue = 1024;

struct Client::Link {
  quic::ConnectionPtr connection;
  quic::StreamPtr control;  // left open, never read again
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<Channel<Packet>>> sessions;
  TaskGroup tasks;

  bool Alive() const { return !connection->Reason(); }

  void ReadDatagrams() {
    Defragger defragger;
    for (;;) {
      Result<Buffer> datagram = connection->ReceiveDatagram(tasks.context());
      if (!datagram) return;
      const Result<UdpMessage> message = UdpMessage::Unpack(*datagram);
      if (!message) continue;
      const std::optional<Defragger::Whole> whole = defragger.Feed(*message);
      if (!whole) continue;
      std::shared_ptr<Channel<Packet>> queue;
      {
        const std::lock_guard lock(mutex);
        const auto it = sessions.find(whole->message.session_id);
        if (it != sessions.end()) queue = it->second;
      }
      if (!queue) continue;
      (void)queue->TrySend(Packet{Buffer::CopyOf(whole->message.data),
                                  NetAddr::FromHost(whole->message.host, whole->message.port)});
    }
  }
};

namespace {

// A TCP connection's stream. With fast open the server's answer is read on the first read.
class TcpConn final : public StreamWrapper {
 public:
  TcpConn(quic::StreamPtr stream, bool established)
      : StreamWrapper(stream), stream_(std::move(stream)), established_(established) {}

  Result<size_t> Read(MutableBytes buffer) override {
    if (!established_) {
      const Result<ServerResponse> response = ReadServerResponse(*stream_);
      if (!response) {
        stream_->Close();
        return Fail(response.error());
      }
      if (!response->ok) {
        stream_->Close();
        return Fail("connection rejected: {}", response->message);
      }
      established_ = true;
    }
    return stream_->Read(buffer);
  }
  void Abort() override { stream_->Abort(); }

 private:
  const quic::StreamPtr stream_;
  bool established_;
};

class UdpConn final : public PacketStream {
 public:
  UdpConn(std::shared_ptr<Client::Link> link, quic::StreamPtr stream, uint32_t id,
          std::shared_ptr<Channel<Packet>> queue)
      : link_(std::move(link)), stream_(std::move(stream)), id_(id), queue_(std::move(queue)) {}
  ~UdpConn() override { Close(); }

  Result<Packet> ReadPacket() override {
    Result<Packet> packet = queue_->Receive(Context().WithDeadline(read_deadline_.load()));
    if (!packet && packet.error().Is(kErrChannelClosed)) return Fail(kErrClosed);
    return packet;
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (queue_->IsClosed()) return Fail(kErrClosed);
    if (!to.IsValid() || to.IsOpaque()) return Fail("hysteria: bad address {}", to.ToString());
    UdpMessage message{.session_id = id_, .host = to.Host(), .port = to.port(), .data = payload};
    quic::Connection& connection = *link_->connection;
    const Bytes whole = message.Pack();
    const Status sent = connection.SendDatagram(whole);
    if (sent || !sent.error().Is(quic::kErrDatagramTooLarge)) return sent;
    // The server joins fragments by the message's id: a lost fragment's place would be filled by
    // the next message's if both had the same id, so ids follow one another, never 0.
    uint16_t msg_id = next_msg_id_++;
    if (msg_id == 0) msg_id = next_msg_id_++;
    const std::vector<UdpMessage> fragments =
        TRY(FragUdpMessage(connection.MaxDatagramPayload(), message, msg_id));
    for (const UdpMessage& fragment : fragments) TRY(connection.SendDatagram(fragment.Pack()));
    return {};
  }

  void Close() override {
    queue_->Close();
    {
      const std::lock_guard lock(link_->mutex);
      const auto it = link_->sessions.find(id_);
      if (it != link_->sessions.end() && it->second == queue_) link_->sessions.erase(it);
    }
    stream_->Close();
  }
  // A read deadline bounds the wait for a datagram and leaves the session open; the write deadline
  // bounds the session's stream, whose end ends the session.
  void SetReadDeadline(TimePoint deadline) override { read_deadline_ = deadline; }
  void SetWriteDeadline(TimePoint deadline) override { stream_->SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return link_->connection->LocalAddr(); }

 private:
  const std::shared_ptr<Client::Link> link_;
  const quic::StreamPtr stream_;
  const uint32_t id_;
  const std::shared_ptr<Channel<Packet>> queue_;
  std::atomic<TimePoint> read_deadline_ = kNoDeadline;
  std::atomic<uint16_t> next_msg_id_ = static_cast<uint16_t>(platform::RandomBetween(1, 65535));
};

}  // namespace

Result<quic::ConnectionPtr> Client::QuicDial(const Context& ctx,
                                             const std::shared_ptr<PacketDialer>& dialer) {
  const AddrPort remote = TRY(dialer->RemoteAddr(ctx, options_.server_addr));
  const std::string& protocol = options_.protocol;
  PacketStreamPtr socket;
  std::shared_ptr<HopPacketStream> hopping;
  if (protocol.empty() || protocol == "udp") {
    if (options_.server_ports.empty()) {
      socket = TRY(dialer->ListenPacket(ctx, remote));
      if (options_.obfuscator) {
        socket = std::make_shared<ObfsPacketStream>(socket, options_.obfuscator);
      }
    } else {
      const std::vector<uint16_t> ports = TRY(ParsePorts(options_.server_ports));
      ObfuscatorPtr obfs = options_.obfuscator;
      socket = hopping = TRY(HopPacketStream::New(
          ctx, {.server = remote.addr,
                .ports = ports,
                .min_interval = options_.hop_interval,
                .max_interval = options_.hop_interval,
                .open = [dialer, remote, obfs](const Context& ctx) -> Result<PacketStreamPtr> {
                  PacketStreamPtr opened = TRY(dialer->ListenPacket(ctx, remote));
                  if (!obfs) return opened;
                  return std::make_shared<ObfsPacketStream>(opened, obfs);
                }}));
    }
  } else if (protocol == "wechat-video") {
    const PacketStreamPtr plain = TRY(dialer->ListenPacket(ctx, remote));
    socket = std::make_shared<WeChatPacketStream>(
        plain, options_.obfuscator ? options_.obfuscator : std::make_shared<DummyObfuscator>());
  } else if (protocol == "faketcp") {
    return Fail("faketcp is not supported on this platform");
  } else {
    return Fail("unsupported protocol: {}", protocol);
  }
  tls::ClientConfig tls = options_.tls;
  if (options_.prepare_tls) {
    if (const Status prepared = options_.prepare_tls(ctx, tls); !prepared) {
      socket->Close();
      return Fail(prepared.error());
    }
  }
  Result<quic::ConnectionPtr> connection =
      quic::Dial(ctx, socket, remote, tls, options_.quic, false);
  if (!connection) {
    socket->Close();
  } else if (hopping) {
    hopping->StartHopping(*connection);
  }
  return connection;
}

Result<std::shared_ptr<Client::Link>> Client::Connect(const Context& ctx,
                                                      const std::shared_ptr<PacketDialer>& dialer) {
  quic::ConnectionPtr connection = TRY(QuicDial(ctx, dialer));
  auto fail = [&](const Error& error) -> Failure {
    connection->CloseWithError(kCloseProtocol, "protocol error");
    return Fail(error);
  };
  const Result<quic::StreamPtr> control =
      connection->OpenStreamSync(ctx.WithTimeout(kControlStreamTimeout));
  if (!control) return fail(control.error());
  const Result<ServerHello> hello =
      SetupContextForConn(ctx, **control, [&]() -> Result<ServerHello> {
        TRY((*control)->Write(
            TRY(EncodeClientHello(options_.send_bps, options_.recv_bps, options_.auth))));
        return ReadServerHello(**control);
      });
  if (!hello) return fail(hello.error());
  if (!hello->ok) {
    connection->CloseWithError(kCloseAuth, "auth error");
    return Fail("auth error: {}", hello->message);
  }
  if (options_.congestion_factory) {
    if (auto controller = options_.congestion_factory(hello->recv_bps)) {
      connection->SetCongestionController(std::move(controller));
    }
  }
  auto link = std::make_shared<Link>();
  link->connection = std::move(connection);
  link->control = *control;
  link->tasks.Spawn([link] { link->ReadDatagrams(); });
  return link;
}

Result<Client::Opened> Client::OpenStream(const Context& ctx,
                                          const std::shared_ptr<PacketDialer>& dialer) {
  // A dial waits for the one before, as long as its caller allows; Close ends every wait.
  CancelSource attempt(ctx);
  const CancelHook on_close(closing_.context(), [&attempt] { attempt.Cancel(); });
  TRY(reconnect_.Lock(attempt.context()));
  const std::lock_guard reconnect(reconnect_, std::adopt_lock);
  auto install = [&](std::shared_ptr<Link> link) -> Status {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      link->connection->CloseWithError(kCloseGeneric, "");
      return Fail(kErrClosed);
    }
    if (link_) link_->tasks.Cancel();
    link_ = std::move(link);
    return {};
  };
  std::shared_ptr<Link> link;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    link = link_;
  }
  if (!link) {
    link = TRY(Connect(attempt.context(), dialer));
    TRY(install(link));
  }
  Result<quic::StreamPtr> stream = link->connection->OpenStream();
  if (stream) return Opened{link, *stream};
  if (stream.error().Is(quic::kErrStreamLimit)) return Fail(stream.error());
  link = TRY(Connect(attempt.context(), dialer));
  TRY(install(link));
  stream = link->connection->OpenStream();
  if (!stream) return Fail(stream.error());
  return Opened{link, *stream};
}

Result<StreamPtr> Client::DialTCP(const Context& ctx, std::string_view host, uint16_t port,
                                  const std::shared_ptr<PacketDialer>& dialer) {
  const Opened opened = TRY(OpenStream(ctx, dialer));
  const quic::StreamPtr& stream = opened.stream;
  const Status requested = SetupContextForConn(ctx, *stream, [&]() -> Status {
    TRY(stream->Write(TRY(EncodeClientRequest(false, host, port))));
    if (options_.fast_open) return {};
    const ServerResponse response = TRY(ReadServerResponse(*stream));
    if (!response.ok) return Fail("connection rejected: {}", response.message);
    return {};
  });
  if (!requested) {
    stream->Close();
    return Fail(requested.error());
  }
  return std::make_shared<TcpConn>(stream, !options_.fast_open);
}

Result<PacketStreamPtr> Client::DialUDP(const Context& ctx,
                                        const std::shared_ptr<PacketDialer>& dialer) {
  const Opened opened = TRY(OpenStream(ctx, dialer));
  const quic::StreamPtr& stream = opened.stream;
  const Result<ServerResponse> response =
      SetupContextForConn(ctx, *stream, [&]() -> Result<ServerResponse> {
        TRY(stream->Write(TRY(EncodeClientRequest(true, "", 0))));
        return ReadServerResponse(*stream);
      });
  if (!response || !response->ok) {
    stream->Close();
    if (!response) return Fail(response.error());
    return Fail("connection rejected: {}", response->message);
  }
  const auto queue = std::make_shared<Channel<Packet>>(kSessionQueue);
  {
    const std::lock_guard lock(opened.link->mutex);
    const auto [it, fresh] = opened.link->sessions.try_emplace(response->udp_session_id, queue);
    if (!fresh) {
      it->second->Close();
      it->second = queue;
    }
  }
  const auto conn = std::make_shared<UdpConn>(opened.link, stream, response->udp_session_id, queue);
  // The stream only holds the session: its end, from either side, ends it.
  const std::weak_ptr<UdpConn> weak = conn;
  opened.link->tasks.Spawn([stream, queue, weak] {
    uint8_t buffer[1024];
    while (stream->Read(buffer)) {
    }
    queue->Close();
    if (const std::shared_ptr<UdpConn> held = weak.lock()) held->Close();
  });
  return conn;
}

Status Client::Close() {
  std::shared_ptr<Link> link;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    link = std::move(link_);
  }
  closing_.Cancel();
  if (link) {
    link->connection->CloseWithError(kCloseGeneric, "");
    link->tasks.Cancel();
  }
  return {};
}

}  // namespace kestrune::hysteria
