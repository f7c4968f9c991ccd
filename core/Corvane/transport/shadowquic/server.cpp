#include "core/Corvane/transport/shadowquic/server.h"

#include <atomic>

#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/Corvane/transport/tuic/association.h"
#include "core/Corvane/transport/tuic/stream_conn.h"

namespace kestrune::shadowquic {

namespace {

// Numbers the associations of every server in the process, none twice.
constinit std::atomic<uint64_t> associations = 0;

// The way back to the client, with the reply's source.
class Replies final : public WriteBacker {
 public:
  explicit Replies(AssociationPtr association) : association_(std::move(association)) {}
  Status WriteBack(ByteView payload, const NetAddr& from) override {
    return tuic::ReplyStatus(association_->WriteTo(payload, from));
  }

 private:
  const AssociationPtr association_;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::New(ServerOption option, PacketStreamPtr socket) {
  quic::ListenerPtr listener = TRY(quic::Listen(std::move(socket), option.tls, option.quic));
  return std::shared_ptr<Server>(new Server(std::move(option), std::move(listener)));
}

void Server::Close() {
  listener_->Close();
  tasks_.Close();
}

Status Server::Serve() {
  for (;;) {
    const quic::ConnectionPtr connection = TRY(listener_->Accept(tasks_.context()));
    SetCongestionController(*connection, option_.bandwidth);
    const ConnStatePtr conn = ConnState::New(connection);
    tasks_.Spawn([this, conn] {
      Result<quic::StreamPtr> accepted;
      while ((accepted = conn->connection()->AcceptStream(conn->context()))) {
        tasks_.Spawn([this, conn, stream = std::move(*accepted)] { HandleStream(conn, stream); });
      }
      conn->CloseWithError(0, "");
    });
  }
}

void Server::HandleStream(const ConnStatePtr& conn, quic::StreamPtr stream) {
  const quic::ConnectionPtr& connection = conn->connection();
  auto wrapped =
      std::make_shared<tuic::StreamConn>(stream, connection->LocalAddr(), connection->RemoteAddr());
  const Result<uint8_t> command = ReadU8(*wrapped);
  if (!command) return wrapped->Close();
  switch (*command) {
    case kCommandTcp: {
      const Result<NetAddr> target = socks5::ReadAddr(*wrapped);
      if (!target || !option_.handlers.tcp) return wrapped->Close();
      return option_.handlers.tcp(std::move(wrapped), *target, connection->State().tls.user);
    }
    case kCommandUdpDatagrams:
    case kCommandUdpStreams: {
      // The address is a placeholder.
      if (!socks5::ReadAddr(*wrapped) || !option_.handlers.udp) return wrapped->Close();
      const UdpMode mode = *command == kCommandUdpStreams ? UdpMode::kStream : UdpMode::kDatagram;
      return HandleAssociation(conn, Association::New(conn, std::move(stream), mode));
    }
    case kCommandExtension:
      HandleExtension(conn, *wrapped);
      return wrapped->Close();
    default:
      return wrapped->Close();
  }
}

void Server::HandleAssociation(const ConnStatePtr& conn, const AssociationPtr& association) const {
  const quic::ConnectionPtr& connection = conn->connection();
  // Every association is a source of its own, also after another one has ended: the dispatcher
  // keeps a session by its key for a while, and an address, which the next association may be
  // given, would put that one in the old session.
  const std::string key = fmt::format("shadowquic-{}", ++associations);
  const auto replies = std::make_shared<Replies>(association);
  const std::string user = connection->State().tls.user;
  Result<Packet> packet;
  while ((packet = association->ReadPacket())) {
    option_.handlers.udp({.payload = ToBytes(packet->data.view()),
                          .target = packet->addr,
                          .key = key,
                          .source = connection->RemoteAddr(),
                          .in_addr = connection->LocalAddr(),
                          .user = user,
                          .replies = replies});
  }
  association->Close();
}

void Server::HandleExtension(const ConnStatePtr& conn, Stream& stream) const {
  const Result<std::array<uint8_t, 8>> opcode_bytes = ReadArray<8>(stream);
  if (!opcode_bytes) return;
  const uint64_t opcode = *ByteReader(*opcode_bytes).U64();
  if (opcode == kOpcodeConnStats || opcode == kOpcodeReserved) {
    const Result<uint8_t> subcommand = ReadU8(stream);
    if (!subcommand) return;
    if (opcode == kOpcodeReserved || *subcommand != 0) {
      (void)WriteExtensionErrorResult(stream, 0);
      return;
    }
    const quic::Stats stats = conn->connection()->GetStats();
    const Duration rtt = stats.smoothed_rtt != Duration(0) ? stats.smoothed_rtt : stats.latest_rtt;
    (void)WriteExtensionConnStatsResult(
        stream, stats.packets_lost, stats.packets_sent, static_cast<uint16_t>(stats.path_mtu),
        static_cast<double>(std::chrono::nanoseconds(rtt).count()) / 1e6);
    return;
  }
  if (opcode != kOpcodeBrutal) {
    (void)WriteExtensionErrorResult(stream, 0);
    return;
  }
  const Result<BrutalFrame> request = ReadBrutalNegotiationFrame(stream);
  if (!request) return;
  const Result<bool> bbr = ChooseAsServer(*conn->connection(), option_.bandwidth,
                                          option_.ignore_client_bandwidth, request->rate);
  if (!bbr) return;
  (void)WriteBrutalNegotiationResponse(stream, option_.bandwidth.receive_bps, *bbr);
}

}  // namespace kestrune::shadowquic
