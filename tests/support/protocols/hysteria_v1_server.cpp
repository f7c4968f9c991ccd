#include "tests/support/protocols/hysteria_v1_server.h"

#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/transport/hysteria/congestion/brutal.h"
#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "core/Corvane/transport/hysteria/core/protocol.h"
#include "core/runtime/socket.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

using hysteria::UdpMessage;

uint64_t Grant(uint64_t asked, uint64_t limit) {
  return limit > 0 && asked > limit ? limit : asked;
}

}  // namespace

HysteriaV1Server::HysteriaV1Server(Options options) : options_(std::move(options)) {
  PacketStreamPtr socket = options_.socket ? options_.socket : Must(ListenUdp(Loopback()));
  port_ = socket->LocalAddr().port();
  if (options_.wechat) {
    socket = std::make_shared<hysteria::WeChatPacketStream>(
        socket, options_.obfs ? options_.obfs : std::make_shared<hysteria::DummyObfuscator>());
  } else if (options_.obfs) {
    socket = std::make_shared<hysteria::ObfsPacketStream>(socket, options_.obfs);
  }
  tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
  tls.alpn = options_.alpn;
  quic::Config config;
  config.datagrams = true;
  listener_ = Must(quic::Listen(socket, tls, config));
  tasks_.Spawn([this] {
    while (Result<quic::ConnectionPtr> connection = listener_->Accept(tasks_.context())) {
      tasks_.Spawn([this, connection = *connection] { Serve(connection); });
    }
  });
}

HysteriaV1Server::~HysteriaV1Server() {
  listener_->Close();
  tasks_.Close();
}

std::vector<std::pair<uint64_t, uint64_t>> HysteriaV1Server::Hellos() const {
  const std::lock_guard lock(mutex_);
  return hellos_;
}

std::vector<uint16_t> HysteriaV1Server::FragmentedIds() const {
  const std::lock_guard lock(mutex_);
  return fragmented_ids_;
}

std::vector<std::string> HysteriaV1Server::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void HysteriaV1Server::Serve(const quic::ConnectionPtr& connection) {
  const Context& ctx = connection->context();
  const Result<quic::StreamPtr> control = connection->AcceptStream(ctx);
  if (!control) return;
  const auto hello = [&]() -> Result<std::pair<uint64_t, uint64_t>> {
    const std::array<uint8_t, 19> fixed = TRY(ReadArray<19>(**control));
    ByteReader reader(fixed);
    if (TRY(reader.U8()) != hysteria::kProtocolVersion) return Fail("bad version");
    const uint64_t send = TRY(reader.U64());
    const uint64_t recv = TRY(reader.U64());
    const Bytes auth = TRY(ReadBytes(**control, TRY(reader.U16())));
    {
      const std::lock_guard lock(mutex_);
      hellos_.emplace_back(send, recv);
    }
    const bool ok = auth == options_.auth && send > 0 && recv > 0;
    const hysteria::ServerHello answer{.ok = ok,
                                       .send_bps = Grant(recv, options_.max_send_bps),
                                       .recv_bps = Grant(send, options_.max_recv_bps),
                                       .message = ok ? "welcome" : "wrong password"};
    TRY((*control)->Write(hysteria::EncodeServerHello(answer)));
    if (!ok) return Fail("refused");
    return std::pair{answer.send_bps, answer.recv_bps};
  }();
  if (!hello) {
    // The client closes once it has read the refusal.
    (void)Sleep(ctx, std::chrono::seconds(5));
    return connection->CloseWithError(hysteria::kCloseAuth, "auth error");
  }
  connection->SetCongestionController(hysteria::congestion::NewBrutalSender(hello->first));

  TaskGroup tasks(ctx);
  tasks.Spawn([this, connection, &tasks] {
    hysteria::Defragger defragger;
    while (Result<Buffer> datagram = connection->ReceiveDatagram(tasks.context())) {
      const Result<UdpMessage> message = UdpMessage::Unpack(*datagram);
      if (!message) continue;
      if (message->frag_count > 1 && message->frag_id == 0) {
        const std::lock_guard lock(mutex_);
        fragmented_ids_.push_back(message->msg_id);
      }
      const auto whole = defragger.Feed(*message);
      if (!whole) continue;
      UdpMessage echo = whole->message;
      echo.msg_id = 0;
      const Bytes packed = echo.Pack();
      if (connection->SendDatagram(packed)) continue;
      const auto fragments = hysteria::FragUdpMessage(connection->MaxDatagramPayload(), echo, 7);
      if (!fragments) continue;
      for (const UdpMessage& fragment : *fragments) (void)connection->SendDatagram(fragment.Pack());
    }
  });
  uint32_t next_session = 0;
  while (Result<quic::StreamPtr> stream = connection->AcceptStream(ctx)) {
    const quic::StreamPtr conn = *stream;
    const auto request = [&]() -> Result<std::pair<bool, std::string>> {
      const bool udp = TRY(ReadU8(*conn)) == 1;
      const Bytes host = TRY(ReadBytes(*conn, TRY(ReadU16(*conn))));
      const uint16_t port = TRY(ReadU16(*conn));
      return std::pair{udp, JoinHostPort(AsText(host), port)};
    }();
    if (!request) {
      conn->Close();
      continue;
    }
    const uint32_t session = request->first ? next_session++ : 0;
    if (!conn->Write(hysteria::EncodeServerResponse({.ok = true, .udp_session_id = session}))) {
      conn->Close();
      continue;
    }
    if (request->first) {
      tasks.Spawn([conn] {
        uint8_t buffer[1024];
        while (conn->Read(buffer)) {
        }
        conn->Close();
      });
      continue;
    }
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request->second);
    }
    if (options_.served) {
      (void)options_.served->TrySend(conn);
      continue;
    }
    if (!options_.relay) {
      tasks.Spawn([conn] { Echo(conn); });
      continue;
    }
    tasks.Spawn([conn, target = request->second] {
      const Result<AddrPort> address = AddrPort::Parse(target);
      const Result<StreamPtr> remote =
          address ? ConnectTcp(Context().WithTimeout(std::chrono::seconds(5)), *address)
                  : Result<StreamPtr>(Fail(address.error()));
      if (!remote) return conn->Close();
      Relay(*conn, **remote);
    });
  }
  tasks.Close();
}

}  // namespace kestrune::test
