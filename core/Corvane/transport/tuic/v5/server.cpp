#include "core/Corvane/transport/tuic/v5/server.h"

#include "core/Corvane/transport/tuic/auth_gate.h"
#include "core/Corvane/transport/tuic/v5/association.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::tuic::v5 {
namespace {

// One association of the connection, from its first packet to its Dissociate.
struct ServerAssociation {
  explicit ServerAssociation(ReassemblyBudgetPtr budget) : defragger(std::move(budget)) {}
  const std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>();
  Defragger defragger;
};

class Handler final : public ServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr connection,
          const UUID& id)
      : option_(std::move(option)), connection_(std::move(connection)), id_(id.ToString()) {}

  bool AuthOk() const override { return gate_.ok(); }

  void HandleMessage(ByteView datagram) override {
    if (datagram.size() < 2 || datagram[1] != kPacket) return;  // Heartbeat and strays
    if (Result<Packet> packet = ReadPacket(datagram)) {
      HandlePacket(std::move(*packet), UdpRelayMode::kNative);
    }
  }

  void HandleStream(BufferedConnPtr conn) override {
    StreamSource in(*conn);
    const Result<Address> address = [&]() -> Result<Address> {
      TRY(ExpectCommand(in, kConnect));
      return ReadAddress(in, true);
    }();
    if (!address || !gate_.Wait(connection_->context())) return conn->Close();
    const Result<NetAddr> target = address->ToNetAddr();
    if (!target) return conn->Close();
    option_->handlers.tcp(std::move(conn), *target, gate_.user());
  }

  void HandleTimeout() override {
    if (gate_.Decide(false)) {
      connection_->CloseWithError(kCodeAuthenticationTimeout, "AuthenticationTimeout");
    }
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
    if (!gate_.Decide(ok, ok ? uuid.ToString() : UUID().ToString())) return;
    if (!ok) connection_->CloseWithError(kCodeAuthenticationFailed, "AuthenticationFailed");
  }

  void HandlePacket(Packet packet, UdpRelayMode mode) {
    gate_.WhenAuthenticated(
        [this, packet = std::move(packet), mode]() mutable { Serve(std::move(packet), mode); });
  }

  void Serve(Packet packet, UdpRelayMode mode) {
    const uint16_t id = packet.assoc_id;
    std::shared_ptr<ServerAssociation> association;
    {
      const std::lock_guard lock(mutex_);
      auto& slot = associations_[id];
      if (!slot) slot = std::make_shared<ServerAssociation>(budget_);
      association = slot;
    }
    if (association->write_closed->load()) return;
    std::optional<Packet> whole = association->defragger.Feed(std::move(packet));
    if (!whole) return;
    const Result<NetAddr> target = whole->addr.ToNetAddr();
    if (!target) return;
    // Replies go back as the packet came.
    auto replies = std::make_shared<Association>(
        AssociationSettings{.id = id,
                            .connection = connection_,
                            .mode = mode,
                            .max_packet_size = option_->max_udp_relay_packet_size,
                            .write_closed = association->write_closed},
        budget_);
    option_->handlers.udp({.payload = std::move(whole->data),
                           .target = *target,
                           .key = fmt::format("tuic-{}-{}", id_, id),
                           .source = connection_->RemoteAddr(),
                           .in_addr = connection_->LocalAddr(),
                           .user = gate_.user(),
                           .replies = std::make_shared<AssociationReplies>(std::move(replies))});
  }

  void Dissociate(uint16_t id) {
    std::shared_ptr<ServerAssociation> gone;
    {
      const std::lock_guard lock(mutex_);
      const auto found = associations_.find(id);
      if (found == associations_.end()) return;
      gone = std::move(found->second);
      associations_.erase(found);
    }
    *gone->write_closed = true;
  }

  const std::shared_ptr<const ServerOption> option_;
  const quic::ConnectionPtr connection_;
  const std::string id_;
  const ReassemblyBudgetPtr budget_ = std::make_shared<ReassemblyBudget>(kReassemblyLimit);
  AuthGate gate_;
  std::mutex mutex_;
  std::map<uint16_t, std::shared_ptr<ServerAssociation>> associations_;
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr connection, const UUID& id) {
  return std::make_shared<Handler>(std::move(option), std::move(connection), id);
}

}  // namespace kestrune::tuic::v5
