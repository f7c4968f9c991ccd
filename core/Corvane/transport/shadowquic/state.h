// What both ends of a ShadowQUIC connection run for UDP. A ConnState belongs to one QUIC
// connection: it hands out the ids of the packets sent on it, routes the packets it receives to
// their associations by the ids that control messages bound, and reads the connection's datagrams
// and packet streams. An Association is one proxied UDP conversation, as a datagram socket: its
// control stream binds ids to addresses both ways.
//
// Packets of an id may come before its control message: up to 32 datagrams wait for it, for at most
// 10 s and within 1 MiB for all ids of the connection, and a packet stream waits until the
// connection ends. Delivery never waits: an association that reads
// too slowly loses its own packets, 128 behind, and no one else's.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/Corvane/common/net/packet_inbox.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/connection.h"

namespace kestrune::shadowquic {

inline constexpr ErrorCode kErrTooManyUdpContexts{"shadowquic: too many udp contexts"};

enum class UdpMode : uint8_t { kDatagram = 0, kStream = 1 };

class Association;

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  // Starts reading the connection's datagrams and accepting its packet streams.
  static std::shared_ptr<ConnState> New(quic::ConnectionPtr connection);

  const quic::ConnectionPtr& connection() const { return connection_; }
  // Ends with the connection.
  const Context& context() const { return source_.context(); }
  bool closed() const { return !context().Check(); }
  void CloseWithError(uint64_t code, std::string_view reason);

  // From one pool for all associations of the connection, in rising order from 0.
  Result<uint16_t> AllocSendID();
  void ReleaseSendIDs(const std::vector<uint16_t>& ids);

  // What the peer's control message bound; packets that waited for it are delivered now.
  void StoreRecv(uint16_t id, const std::shared_ptr<Association>& association,
                 const NetAddr& address);
  // Leaves the ids that another association has bound since.
  void RemoveRecvIDs(const Association* association, const std::vector<uint16_t>& ids);
  void FeedDatagram(uint16_t id, ByteView payload);

 private:
  struct Target {
    std::weak_ptr<Association> association;
    const Association* owner = nullptr;  // to tell it apart while it is being destroyed
    NetAddr address;
  };
  struct Slot {
    std::optional<Target> target;
    std::vector<Bytes> pending;
    TimePoint first_pending;
  };
  void DropPendingLocked(Slot& slot);
  void SweepPendingLocked(TimePoint now);

  explicit ConnState(quic::ConnectionPtr connection);
  void Start();
  // Until the id is bound, or the connection ends.
  Result<Target> WaitRecvTarget(uint16_t id);
  void ReadPacketStream(const quic::StreamPtr& stream);

  const quic::ConnectionPtr connection_;
  CancelSource source_;
  std::mutex mutex_;
  Condition bound_;
  uint16_t next_id_ = 0;
  std::set<uint16_t> active_send_;
  std::map<uint16_t, Slot> recv_;
  size_t pending_bytes_ = 0;
  TimePoint last_sweep_;
  TaskGroup tasks_;
};
using ConnStatePtr = std::shared_ptr<ConnState>;

class Association final : public PacketStream, public std::enable_shared_from_this<Association> {
 public:
  // Starts reading the control stream; its end closes the association.
  static std::shared_ptr<Association> New(ConnStatePtr parent, quic::StreamPtr control,
                                          UdpMode mode);
  ~Association() override;

  Result<Packet> ReadPacket() override { return input_.Read(); }
  Status WriteTo(ByteView payload, const NetAddr& to) override;
  void Close() override;
  void SetReadDeadline(TimePoint deadline) override { input_.SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { write_deadline_ = deadline; }
  NetAddr LocalAddr() const override { return parent_->connection()->LocalAddr(); }

  // Never waits; drops the packet when the queue is full or the association closed.
  void Deliver(ByteView payload, const NetAddr& from);

 private:
  Association(ConnStatePtr parent, quic::StreamPtr control, UdpMode mode)
      : parent_(std::move(parent)),
        control_(std::move(control)),
        mode_(mode),
        closing_(parent_->context()) {}
  void ReadControl();
  Status Send(ByteView payload, const Bytes& key, const NetAddr& to, TimePoint deadline);
  // The packet stream to `key`, unless another send has opened it meanwhile.
  Status OpenPacketStream(const Bytes& key, uint16_t id, TimePoint deadline);

  const ConnStatePtr parent_;
  const quic::StreamPtr control_;
  const UdpMode mode_;
  // Ends with the association, so that Close interrupts a send that waits for the peer.
  CancelSource closing_;
  PacketInbox input_{128};
  std::atomic<TimePoint> write_deadline_{kNoDeadline};
  std::atomic<bool> closed_ = false;

  Mutex mutex_;    // held over a whole send, QUIC writes included, but for a stream's opening
  Mutex opening_;  // held while a packet stream opens, before mutex_
  std::map<Bytes, uint16_t> send_ids_;  // by the SOCKS form of the address
  std::vector<uint16_t> send_id_set_;
  std::set<uint16_t> recv_id_set_;  // each once, however often the peer binds it
  std::map<Bytes, quic::StreamPtr> uni_streams_;
  std::mutex writing_mutex_;
  std::vector<quic::StreamPtr> writing_;  // the packet streams, for Close to interrupt
  TaskGroup tasks_;
};
using AssociationPtr = std::shared_ptr<Association>;

}  // namespace kestrune::shadowquic
