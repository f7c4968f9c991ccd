#include "core/Corvane/transport/tuic/v4/server.h"

#include "core/Corvane/transport/tuic/server_handler_base.h"
#include "core/Corvane/transport/tuic/v4/association.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::tuic::v4 {
namespace {

struct ServerAssociation {
  const std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>();
};

class Handler final : public ServerHandlerBase<ServerOption, ServerAssociation, Packet> {
 public:
  using ServerHandlerBase::ServerHandlerBase;

  void HandleMessage(ByteView datagram) override {
    if (Result<Packet> packet = ReadPacket(datagram)) {
      HandlePacket(std::move(*packet), UdpRelayMode::kNative);
    }
  }

  void HandleStream(BufferedConnPtr conn) override {
    const Result<Address> address = ReadConnect(*conn, kConnect, false);
    if (!address) return conn->Close();
    const Result<NetAddr> target = address->ToNetAddr();
    // The Response goes out before the engine may write anything on the stream.
    if (!conn->Write(EncodeResponse(target ? kSucceeded : kFailed)) || !target) {
      return conn->Close();
    }
    handlers_.tcp(std::move(conn), *target, "");
  }

  void HandleUniStream(ByteView content) override {
    if (content.size() < 2) return;
    ByteReader in(content.subspan(2));
    switch (content[1]) {
      case kAuthenticate:
        if (const Result<Token> token = in.Array<32>()) Authenticate(*token);
        return;
      case kPacket:
        if (Result<Packet> packet = ReadPacketBody(in)) {
          HandlePacket(std::move(*packet), UdpRelayMode::kQuic);
        }
        return;
      case kDissociate:
        if (const Result<uint32_t> id = in.U32()) Dissociate(*id);
        return;
      default:  // Heartbeat and others
        return;
    }
  }

 private:
  void Authenticate(const Token& token) {
    bool ok = false;
    for (const Token& known : option_->tokens) ok |= crypto::ConstantTimeEqual(known, token);
    Decide(ok);
  }

  void Serve(Packet packet, UdpRelayMode mode) override {
    const uint32_t id = packet.assoc_id;
    const std::shared_ptr<ServerAssociation> association =
        FindAssociation(id, [] { return std::make_shared<ServerAssociation>(); });
    if (association->write_closed->load()) return;
    Result<NetAddr> target = packet.addr.ToNetAddr();
    if (!target) return;
    auto replies = std::make_shared<Association>(
        AssociationSettings{.id = id,
                            .connection = connection_,
                            .mode = mode,
                            .max_packet_size = option_->max_udp_relay_packet_size,
                            .write_closed = association->write_closed});
    Relay(std::move(packet.data), std::move(*target), id, std::move(replies));
  }
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr connection, const UUID& id) {
  return std::make_shared<Handler>(std::move(option), std::move(connection), id);
}

}  // namespace kestrune::tuic::v4
