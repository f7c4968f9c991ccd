// The part of a client that both versions share: a connection dialled on demand with its
// authentication and receive loops, a bidirectional stream per TCP connection that starts with
// Connect, and UDP associations whose packets the loops route by their ASSOC_ID.
#pragma once

#include "core/Corvane/transport/tuic/association.h"

namespace kestrune::tuic {

struct ClientBaseOption {
  std::string name;  // for the log
  UdpRelayMode udp_relay_mode = UdpRelayMode::kNative;
  size_t max_udp_relay_packet_size = 0;
  int64_t max_open_streams = 100;
  bool udp = false;
  size_t assoc_id_size = 2;  // the bytes of a Packet's ASSOC_ID
};

// What a version adds. The loops of a connection hold it, so it may outlive its client.
class ClientVersion {
 public:
  virtual ~ClientVersion() = default;
  // Runs in a task of the connection's own.
  virtual Status Authenticate(quic::Connection& connection) const = 0;
  virtual Bytes Connect(const Address& address) const = 0;
  // The stream once its Connect is written, as the caller gets it.
  virtual Result<StreamPtr> Connected(StreamPtr conn) const { return conn; }
  // One of AssociationIds() ids.
  virtual uint32_t DrawAssociationId() const = 0;
  virtual uint64_t AssociationIds() const = 0;
  virtual PacketStreamPtr NewAssociation(AssociationSettings settings) const = 0;
};

class ClientBase final : public Client {
 public:
  ClientBase(const ClientBaseOption& option, std::shared_ptr<const ClientVersion> version,
             DialFunc dial);

  void Close() override { core_->Close(); }
  TimePoint LastVisited() const override { return core_->LastVisited(); }
  void SetLastVisited(TimePoint when) override { core_->SetLastVisited(when); }
  int64_t OpenStreams() const override { return core_->OpenStreams(); }
  Result<StreamPtr> DialContext(const Context& ctx, const Metadata& metadata) override;
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, const Metadata& metadata) override;

 private:
  void Start(const SessionPtr& session);

  const ClientBaseOption option_;
  const std::shared_ptr<const ClientVersion> version_;
  ClientCorePtr core_;
};

// A version's client, from what the options of every version hold. `name` is for the log; the
// association ids of Packets have `assoc_id_size` bytes.
template <typename Option>
ClientPtr NewVersionClient(std::string name, size_t assoc_id_size, const Option& option, bool udp,
                           std::shared_ptr<const ClientVersion> version, DialFunc dial) {
  return std::make_shared<ClientBase>(
      ClientBaseOption{.name = std::move(name),
                       .udp_relay_mode = option.udp_relay_mode,
                       .max_udp_relay_packet_size = option.max_udp_relay_packet_size,
                       .max_open_streams = option.max_open_streams,
                       .udp = udp,
                       .assoc_id_size = assoc_id_size},
      std::move(version), std::move(dial));
}

}  // namespace kestrune::tuic
