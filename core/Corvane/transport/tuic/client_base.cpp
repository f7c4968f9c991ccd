#include "core/Corvane/transport/tuic/client_base.h"

#include "core/Corvane/transport/tuic/command.h"
#include "core/Corvane/transport/tuic/stream_conn.h"

namespace kestrune::tuic {

namespace {
// The most that one of the server's unidirectional streams carries: one Packet.
constexpr size_t kMaxUniStream = 0xffff + 512;
constexpr size_t kInboxPackets = 256;
constexpr uint8_t kPacketCommand = 2;  // in both versions
}  // namespace

ClientBase::ClientBase(const ClientBaseOption& option, std::shared_ptr<const ClientVersion> version,
                       DialFunc dial)
    : option_(option), version_(std::move(version)) {
  core_ = ClientCore::New({.dial = std::move(dial),
                           .max_open_streams = option.max_open_streams,
                           .udp = option.udp,
                           .name = option.name,
                           .start = [this](const SessionPtr& session) { Start(session); }});
}

Result<StreamPtr> ClientBase::DialContext(const Context& ctx, const Metadata& metadata) {
  const SessionPtr session = TRY(core_->Get(ctx));
  TRY(core_->Take(*session));
  // What never became a connection gives its count back at once; a connection does once closed.
  const Result<Address> address = Address::FromMetadata(metadata);
  Result<quic::StreamPtr> stream =
      address ? session->connection->OpenStream() : Result<quic::StreamPtr>(Fail(address.error()));
  core_->Check(session, stream);
  if (!stream) {
    core_->GiveBack(session);
    return Fail(stream.error());
  }
  auto conn = std::make_shared<StreamConn>(
      std::move(*stream), session->connection->LocalAddr(), session->connection->RemoteAddr(),
      [core = core_, session] { core->GiveBackLater(session); });
  const Status written = conn->Write(version_->Connect(*address));
  core_->Check(session, written);
  if (!written) {
    conn->Close();
    return Fail(written.error());
  }
  return version_->Connected(std::move(conn));
}

Result<PacketStreamPtr> ClientBase::ListenPacket(const Context& ctx, const Metadata&) {
  const SessionPtr session = TRY(core_->Get(ctx));
  TRY(core_->Take(*session));
  auto inbox = std::make_shared<PacketInbox>(kInboxPackets);
  const Result<uint32_t> id = session->AddInbox(inbox, version_->AssociationIds(),
                                                [this] { return version_->DrawAssociationId(); });
  if (!id) {
    core_->GiveBack(session);
    return Fail(id.error());
  }
  const ClientCorePtr core = core_;
  return version_->NewAssociation({
      .id = *id,
      .connection = session->connection,
      .mode = option_.udp_relay_mode,
      .max_packet_size = option_.max_udp_relay_packet_size,
      .inbox = std::move(inbox),
      .after_write =
          [core, weak = std::weak_ptr(session)](const Status& status) {
            if (const SessionPtr session = weak.lock()) core->Check(session, status);
          },
      .on_close =
          [core, session, id = *id] {
            session->RemoveInbox(id);
            core->GiveBackLater(session);
          },
  });
}

void ClientBase::Start(const SessionPtr& session) {
  const quic::ConnectionPtr connection = session->connection;
  const std::weak_ptr<ClientCore> weak_core = core_;
  const std::weak_ptr<Session> weak_session = session;
  // Reports a failure to the client, which drops the connection if it is over.
  auto check = [weak_core, weak_session](const Status& status) {
    const ClientCorePtr core = weak_core.lock();
    const SessionPtr session = weak_session.lock();
    if (core && session) core->Check(session, status);
  };
  const std::shared_ptr<const ClientVersion> version = version_;
  // Hands a Packet to its association as it came; anything else is ignored.
  auto route = [id_size = option_.assoc_id_size](Session& session, ByteView command) {
    ByteReader in(command);
    if (!ExpectCommand(in, kPacketCommand)) return;
    const Result<uint32_t> id = id_size == 2 ? Result<uint32_t>(in.U16()) : in.U32();
    if (id) (void)session.Deliver(*id, command);
  };
  session->tasks.Spawn([version, connection, check] { check(version->Authenticate(*connection)); });
  if (!option_.udp) return;
  if (option_.udp_relay_mode == UdpRelayMode::kNative) {
    session->tasks.Spawn([route, connection, check, weak_session] {
      Result<Buffer> datagram;
      while ((datagram = connection->ReceiveDatagram(connection->context()))) {
        const SessionPtr session = weak_session.lock();
        if (!session) return;
        route(*session, datagram->view());
      }
      check(Fail(datagram.error()));
    });
    return;
  }
  session->tasks.Spawn([route, connection, check, weak_session] {
    Result<quic::StreamPtr> accepted;
    while ((accepted = connection->AcceptUniStream(connection->context()))) {
      const SessionPtr session = weak_session.lock();
      if (!session) return;
      session->tasks.Spawn([route, stream = *accepted, weak_session, check] {
        const Result<Bytes> command = ReadAll(*stream, kMaxUniStream);
        stream->CancelRead(0);
        if (!command) return check(Fail(command.error()));
        if (const SessionPtr session = weak_session.lock()) route(*session, *command);
      });
    }
    check(Fail(accepted.error()));
  });
}

}  // namespace kestrune::tuic
