// What the connection handlers of both versions share: the verdict on the client, reading a
// Connect once the connection may be served, Packets held until the verdict, the associations by
// ASSOC_ID, and handing a whole packet to the engine. `Option` is a version's server options, with
// its `handlers`; `State` its per-association record, with a `write_closed` flag that Dissociate
// sets; `Packet` its Packet command.
#pragma once

#include <map>
#include <mutex>

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/transport/tuic/address.h"
#include "core/Corvane/transport/tuic/association.h"
#include "core/Corvane/transport/tuic/auth_gate.h"
#include "core/Corvane/transport/tuic/command.h"

namespace kestrune::tuic {

template <typename Option, typename State, typename Packet>
class ServerHandlerBase : public ServerHandler {
 public:
  // Public for the versions to inherit; only they can be made.
  ServerHandlerBase(std::shared_ptr<const Option> option, quic::ConnectionPtr connection,
                    const UUID& id)
      : handlers_(option->handlers),
        connection_(std::move(connection)),
        option_(std::move(option)),
        id_(id.ToString()) {}

  bool AuthOk() const final { return gate_.ok(); }

  void HandleTimeout() final {
    if (gate_.Decide(false)) {
      connection_->CloseWithError(kCodeAuthenticationTimeout, "AuthenticationTimeout");
    }
  }

 protected:
  // Serves a Packet once the client is known, as it came by datagram (native) or by stream.
  virtual void Serve(Packet packet, UdpRelayMode mode) = 0;
  void HandlePacket(Packet packet, UdpRelayMode mode) {
    WhenAuthenticated(
        [this, packet = std::move(packet), mode]() mutable { Serve(std::move(packet), mode); });
  }

  // The first verdict counts; a refusal closes the connection.
  void Decide(bool ok, std::string user = {}) {
    if (gate_.Decide(ok, std::move(user)) && !ok) {
      connection_->CloseWithError(kCodeAuthenticationFailed, "AuthenticationFailed");
    }
  }

  // The target of the stream's Connect, once the connection may be served. A failure leaves the
  // closing of the stream to the caller; so does an address that names nothing.
  Result<Address> ReadConnect(BufferedConn& conn, uint8_t connect, bool with_none) {
    StreamSource in(conn);
    TRY(ExpectCommand(in, connect));
    Address address = TRY(ReadAddress(in, with_none));
    if (!gate_.Wait(connection_->context())) return Fail(kErrClosed);
    return address;
  }

  void WhenAuthenticated(std::function<void()> work) { gate_.WhenAuthenticated(std::move(work)); }

  // Made on the first packet of the id, and again after a Dissociate.
  template <typename Make>
  std::shared_ptr<State> FindAssociation(uint32_t id, Make make) {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<State>& slot = associations_[id];
    if (!slot) slot = make();
    return slot;
  }

  // Replies still in flight for it then fail.
  void Dissociate(uint32_t id) {
    std::shared_ptr<State> gone;
    {
      const std::lock_guard lock(mutex_);
      const auto found = associations_.find(id);
      if (found == associations_.end()) return;
      gone = std::move(found->second);
      associations_.erase(found);
    }
    *gone->write_closed = true;
  }

  // Each association of each connection is a source of its own.
  void Relay(Bytes payload, NetAddr target, uint32_t id, PacketStreamPtr replies) {
    handlers_.udp({.payload = std::move(payload),
                   .target = std::move(target),
                   .key = fmt::format("tuic-{}-{}", id_, id),
                   .source = connection_->RemoteAddr(),
                   .in_addr = connection_->LocalAddr(),
                   .user = gate_.user(),
                   .replies = std::make_shared<AssociationReplies>(std::move(replies))});
  }

  std::string user() const { return gate_.user(); }

  const Handlers handlers_;
  const quic::ConnectionPtr connection_;
  const std::shared_ptr<const Option> option_;

 private:
  const std::string id_;
  AuthGate gate_;
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<State>> associations_;
};

}  // namespace kestrune::tuic
