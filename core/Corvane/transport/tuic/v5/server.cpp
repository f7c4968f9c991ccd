#include "core/Corvane/transport/tuic/v5/server.h"

#include "core/Corvane/transport/tuic/server_handler_base.h"
#include "core/Corvane/transport/tuic/v5/association.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::tuic::v5 {
namespace {

struct ServerAssociation {
  explicit ServerAssociation(ReassemblyBudgetPtr budget) : defragger(std::move(budget)) {}
  const std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>();
  const PacketIdsPtr packet_ids = std::make_shared<PacketIds>();
  Defragger defragger;
};

class Handler final : public ServerHandlerBase<ServerOption, ServerAssociation, Packet> {
 public:
  using ServerHandlerBase::ServerHandlerBase;

  void HandleMessage(ByteView datagram) override {
    if (datagram.size() < 2 || datagram[1] != kPacket) return;  // Heartbeat and strays
    if (Result<Packet> packet = ReadPacket(datagram)) {
      HandlePacket(std::move(*packet), UdpRelayMode::kNative);
    }
  }

  void HandleStream(BufferedConnPtr conn) override {
    const Result<Address> address = ReadConnect(*conn, kConnect, true);
    const Result<NetAddr> target = address ? address->ToNetAddr() : Fail(address.error());
    if (!target) return conn->Close();
    handlers_.tcp(std::move(conn), *target, user());
  }

  void HandleUniStream(ByteView content) override {
    if (content.size() < 2) return;
    ByteReader in(content.subspan(2));
    switch (content[1]) {
      case kAuthenticate:
        return Authenticate(in);
      case kPacket:
        if (Result<Packet> packet = ReadPacketBody(in)) {
          HandlePacket(std::move(*packet), UdpRelayMode::kQuic);
        }
        return;
      case kDissociate:
        if (const Result<uint16_t> id = in.U16()) Dissociate(*id);
        return;
      default:
        return;
    }
  }

 private:
  void Authenticate(ByteReader& in) {
    const Result<std::array<uint8_t, 16>> uuid_bytes = in.Array<16>();
    const Result<Token> token = in.Array<32>();
    if (!uuid_bytes || !token) return;
    const UUID uuid{*uuid_bytes};
    bool ok = false;
    if (const auto user = option_->users.find(uuid); user != option_->users.end()) {
      const Result<Token> expected = GenToken(*connection_, uuid, user->second);
      if (!expected) return;  // the time-out, or a later Authenticate, decides
      ok = crypto::ConstantTimeEqual(*expected, *token);
    }
    Decide(ok, ok ? uuid.ToString() : UUID().ToString());
  }

  void Serve(Packet packet, UdpRelayMode mode) override {
    const uint16_t id = packet.assoc_id;
    const std::shared_ptr<ServerAssociation> association =
        FindAssociation(id, [this] { return std::make_shared<ServerAssociation>(budget_); });
    if (association->write_closed->load()) return;
    std::optional<Packet> whole = association->defragger.Feed(std::move(packet));
    if (!whole) return;
    Result<NetAddr> target = whole->addr.ToNetAddr();
    if (!target) return;
    // Replies go back as the packet came.
    auto replies = std::make_shared<Association>(
        AssociationSettings{.id = id,
                            .connection = connection_,
                            .mode = mode,
                            .max_packet_size = option_->max_udp_relay_packet_size,
                            .write_closed = association->write_closed},
        budget_, association->packet_ids);
    Relay(std::move(whole->data), std::move(*target), id, std::move(replies));
  }

  const ReassemblyBudgetPtr budget_ = std::make_shared<ReassemblyBudget>(kReassemblyLimit);
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr connection, const UUID& id) {
  return std::make_shared<Handler>(std::move(option), std::move(connection), id);
}

}  // namespace kestrune::tuic::v5
