#include "core/Corvane/transport/tuic/v4/server.h"

#include <unordered_map>

#include "core/Corvane/transport/tuic/auth_gate.h"
#include "core/Corvane/transport/tuic/v4/association.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::tuic::v4 {
namespace {

class Handler final : public ServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr connection,
          const UUID& id)
      : option_(std::move(option)), connection_(std::move(connection)), id_(id.ToString()) {}

  bool AuthOk() const override { return gate_.ok(); }

  void HandleMessage(ByteView datagram) override {
    if (Result<Packet> packet = ReadPacket(datagram)) {
      HandlePacket(std::move(*packet), UdpRelayMode::kNative);
    }
  }

  void HandleStream(BufferedConnPtr conn) override {
    StreamSource in(*conn);
    const Result<Address> address = [&]() -> Result<Address> {
      TRY(ExpectCommand(in, kConnect));
      return ReadAddress(in, false);
    }();
    if (!address || !gate_.Wait(connection_->context())) return conn->Close();
    const Result<NetAddr> target = address->ToNetAddr();
    // The Response goes out before the engine may write anything on the stream.
    if (!conn->Write(EncodeResponse(target ? kSucceeded : kFailed)) || !target) {
      return conn->Close();
    }
    option_->handlers.tcp(std::move(conn), *target, "");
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
    if (!gate_.Decide(ok)) return;
    if (!ok) connection_->CloseWithError(kCodeAuthenticationFailed, "AuthenticationFailed");
  }

  void HandlePacket(Packet packet, UdpRelayMode mode) {
    gate_.WhenAuthenticated(
        [this, packet = std::move(packet), mode]() mutable { Serve(std::move(packet), mode); });
  }

  void Serve(Packet packet, UdpRelayMode mode) {
    const uint32_t id = packet.assoc_id;
    std::shared_ptr<std::atomic<bool>> write_closed;
    {
      const std::lock_guard lock(mutex_);
      auto& slot = associations_[id];
      if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
      write_closed = slot;
    }
    if (write_closed->load()) return;
    const Result<NetAddr> target = packet.addr.ToNetAddr();
    if (!target) return;
    auto replies = std::make_shared<Association>(
        AssociationSettings{.id = id,
                            .connection = connection_,
                            .mode = mode,
                            .max_packet_size = option_->max_udp_relay_packet_size,
                            .write_closed = std::move(write_closed)});
    option_->handlers.udp({.payload = std::move(packet.data),
                           .target = *target,
                           .key = fmt::format("tuic-{}-{}", id_, id),
                           .source = connection_->RemoteAddr(),
                           .in_addr = connection_->LocalAddr(),
                           .replies = std::make_shared<AssociationReplies>(std::move(replies))});
  }

  void Dissociate(uint32_t id) {
    std::shared_ptr<std::atomic<bool>> gone;
    {
      const std::lock_guard lock(mutex_);
      const auto found = associations_.find(id);
      if (found == associations_.end()) return;
      gone = std::move(found->second);
      associations_.erase(found);
    }
    *gone = true;
  }

  const std::shared_ptr<const ServerOption> option_;
  const quic::ConnectionPtr connection_;
  const std::string id_;
  AuthGate gate_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<std::atomic<bool>>> associations_;
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr connection, const UUID& id) {
  return std::make_shared<Handler>(std::move(option), std::move(connection), id);
}

}  // namespace kestrune::tuic::v4
