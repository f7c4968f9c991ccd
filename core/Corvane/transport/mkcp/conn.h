// One mKCP conversation as a Stream: reliable and ordered over datagrams that may be lost. Segments
// come in through Input; a flush task sends data, acknowledgements, pings and the terminate every
// TTI and whenever asked. Close tells the peer and lingers until it answers or gives up.
#pragma once

#include <atomic>
#include <map>

#include "core/Corvane/transport/mkcp/packet.h"
#include "core/runtime/pipe_deadline.h"
#include "core/runtime/stream.h"
#include "core/runtime/task_group.h"

namespace kestrune::mkcp {

enum class State { kOpen, kClosing, kPeerClosing, kTerminating, kPeerTerminating, kFinished };

// Where a conversation's numbers and its clock start: at zero, as a peer's do, unless a test starts
// them near their wrap.
struct ConversationStart {
  uint32_t number = 0;  // of the segments both ways, on which both ends must agree
  uint32_t time = 0;    // of the clock, in milliseconds
};

class Conn final : public Stream, public std::enable_shared_from_this<Conn> {
 public:
  // What the conversation's timers read; the system's steady clock unless a test runs it faster.
  using Clock = std::function<TimePoint()>;

  // `closer` runs once when the conversation ends.
  static std::shared_ptr<Conn> New(NetAddr local, NetAddr remote, uint16_t conv,
                                   std::function<void()> closer, PacketWriter writer,
                                   const Config& config, Clock clock = nullptr,
                                   ConversationStart start = {});
  ~Conn() override;

  void Input(std::vector<Segment> segments);
  // A pass of the timers, as each tick makes: for a test that moves the clock and wants what is due
  // at once.
  void Flush();
  // Ends the conversation at once, without telling the peer.
  void Terminate();
  uint16_t conv() const { return conv_; }
  State state() const;

  Result<size_t> Read(MutableBytes buffer) override;
  Status WaitReadable() override;
  Status Write(ByteView bytes) override;
  void Close() override;
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint deadline) override;
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  // The socket takes each datagram at once, so what tells that the path drains what was written is
  // the peer's word: when it last acknowledged some of that.
  TimePoint LastSent() override { return acknowledged_.load(std::memory_order_relaxed); }

  struct PassKey {};
  Conn(PassKey, NetAddr local, NetAddr remote, uint16_t conv, std::function<void()> closer,
       PacketWriter writer, const Config& config, Clock clock, ConversationStart start);

 private:
  struct AckItem {
    uint32_t number;
    uint32_t timestamp;
    uint32_t next_flush;
  };

  uint32_t NowLocked() const;
  void SetStateLocked(State state, uint32_t now);
  void WakeLocked(bool readers, bool writers);
  void RequestFlushLocked();
  bool ReadableLocked() const;
  bool ReadEndedLocked() const;
  void DeliverLocked();
  void HandleOptionLocked(uint8_t option, uint32_t now);
  // Whichever way a segment leaves the window, it no longer counts among those in flight.
  void ForgetSentLocked(const DataSegment& segment);
  void ProcessReceivingNextLocked(uint32_t receiving_next);
  bool ProcessAckLocked(uint32_t number);
  void PeerHeardAcksBelowLocked(uint32_t sending_next);
  void DropAcksBelowLocked(uint32_t floor);
  void UpdateRttLocked(uint32_t rtt, uint32_t now);
  void OnPacketLossLocked(uint32_t rate);
  CommandSegment CommandLocked(uint8_t command) const;
  AckSegment NewAckLocked() const;
  void FlushAcksLocked(uint32_t now, std::vector<Segment>& out);
  void FlushSendLocked(uint32_t now, std::vector<Segment>& out);
  void FlushLoop();
  void Send(const std::vector<Segment>& segments);

  const Config config_;
  const NetAddr local_;
  const NetAddr remote_;
  const uint16_t conv_;
  const Clock clock_;
  const TimePoint created_;
  std::atomic<TimePoint> acknowledged_{};
  const uint32_t uplink_window_;
  const uint32_t downlink_window_;
  // How far below our receiving number acknowledgements are kept (see DropAcksBelowLocked).
  const uint32_t ack_reach_;
  const size_t mss_;
  std::function<void()> closer_;

  mutable std::mutex mutex_;
  std::mutex send_mutex_;  // the writer, for one task at a time
  PacketWriter writer_;
  uint32_t rto_ = 100;
  uint32_t rtt_variation_ = 0;
  uint32_t srtt_ = 0;
  uint32_t min_rtt_;
  uint32_t rto_updated_;
  State state_ = State::kOpen;
  uint32_t state_begin_;
  uint32_t last_incoming_;
  uint32_t last_ping_;
  Bytes read_buf_;
  size_t read_pos_ = 0;
  std::map<uint32_t, DataSegment> recv_cache_;
  size_t recv_cache_bytes_ = 0;  // of the payloads in recv_cache_
  uint32_t recv_next_;
  std::vector<AckItem> ack_list_;
  uint32_t acks_heard_;     // the furthest sending number of the peer's
  uint32_t next_ack_drop_;  // the receiving number at which those a reach below go
  bool ack_dirty_ = false;
  std::deque<DataSegment> send_window_;
  uint32_t send_next_;
  uint32_t first_unacked_;
  uint32_t remote_recv_win_;
  uint32_t total_in_flight_ = 0;  // segments of the window that have been sent
  uint32_t control_window_;
  bool first_unacked_updated_ = false;
  bool flush_requested_ = false;
  bool terminated_ = false;
  // The peer fell silent before it ended the conversation: once what came is read, reads fail as on
  // a timed-out connection rather than end.
  bool silent_ = false;
  // Our user closed the conversation, which ends its reads whatever is still to come.
  bool closed_here_ = false;
  Condition readable_;
  Condition writable_;
  Condition flush_;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
  TaskGroup tasks_;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace kestrune::mkcp
