// A UDP association over one QUIC connection, as a datagram socket: what it writes goes out as the
// version's Packet commands, in datagrams or on unidirectional streams, and a client's reads come
// from the packets that its connection's receive loops route to it. A version supplies the
// encoding. Any task may write; one reads at a time.
#pragma once

#include <atomic>

#include "core/Corvane/transport/tuic/address.h"
#include "core/Corvane/transport/tuic/client_core.h"

namespace kestrune::tuic {

struct AssociationSettings {
  uint32_t id = 0;
  quic::ConnectionPtr connection;
  UdpRelayMode mode = UdpRelayMode::kNative;
  size_t max_packet_size = 0;  // of the data in one datagram
  // A client's: where its packets arrive. A server's association writes replies only.
  PacketInboxPtr inbox;
  // Sees the result of every write, and of closing.
  std::function<void(const Status&)> after_write;
  std::function<void()> on_close;
  // Shared by the replies of a server's association; once set, the next write closes this.
  std::shared_ptr<std::atomic<bool>> write_closed;
};

class Association : public PacketStream {
 public:
  explicit Association(AssociationSettings settings) : settings_(std::move(settings)) {}
  ~Association() override;

  Result<kestrune::Packet> ReadPacket() final;
  Status WriteTo(ByteView payload, const NetAddr& to) final;
  // A client's tells the server with a Dissociate.
  void Close() final;
  void SetReadDeadline(TimePoint deadline) final;
  void SetWriteDeadline(TimePoint) final {}
  NetAddr LocalAddr() const final { return settings_.connection->LocalAddr(); }

 protected:
  const AssociationSettings& settings() const { return settings_; }

  // Refuses what the version can't carry before anything else is checked.
  virtual Status CheckSize(ByteView payload) const = 0;
  virtual Status Send(ByteView payload, const Address& to) = 0;
  // The payload and its source, or none for what is no whole packet yet or names no source.
  virtual std::optional<kestrune::Packet> Receive(ByteView command) = 0;
  virtual Bytes Dissociate() const = 0;

  // One command on a unidirectional stream of its own.
  Status SendOnStream(ByteView command) const;

 private:
  Status CloseOnce();

  const AssociationSettings settings_;
  std::atomic<bool> closed_ = false;
};

// A reply's failure as the engine reads it: one too large for any datagram of the connection is a
// message too long, which loses that reply alone where any other failure ends its session, and one
// that finds no stream to go on is dropped.
Status ReplyStatus(Status sent);

// The way back of a server's association, for the engine.
class AssociationReplies final : public WriteBacker {
 public:
  explicit AssociationReplies(PacketStreamPtr association) : association_(std::move(association)) {}
  Status WriteBack(ByteView payload, const NetAddr& from) override {
    return ReplyStatus(association_->WriteTo(payload, from));
  }

 private:
  const PacketStreamPtr association_;
};

}  // namespace kestrune::tuic
