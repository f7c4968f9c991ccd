// One TCP connection's state machine. It does no I/O and takes no lock of its own: the stack calls
// it under its lock with what arrived, the time and the user's calls, and it leaves the segments
// to send in an outbox.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "core/runtime/sync.h"
#include "core/wire/ipstack/packet.h"

namespace kestrune::ipstack {

struct Outbox {
  std::vector<Buffer> packets;
};

struct TcpConfig {
  size_t receive_buffer = 256 * 1024;
  size_t send_buffer = 256 * 1024;
  size_t mtu = 1500;
  // Above the MTU: the device takes TCP packets of up to this size and cuts them itself.
  size_t segment_limit = 0;
  Duration keepalive_idle{};
  Duration keepalive_interval{};
  int keepalive_count = 0;
};

class TcpConnection {
 public:
  enum class State {
    kSynSent,
    kSynReceived,
    kEstablished,
    kFinWait1,
    kFinWait2,
    kCloseWait,
    kClosing,
    kLastAck,
    kTimeWait,
    kClosed,
  };

  TcpConnection(const TcpConfig& config, const AddrPort& local, const AddrPort& remote);

  // Opens: passively from a client's SYN, or actively.
  void AcceptSyn(const TcpSegment& syn, TimePoint now, Outbox& out);
  void Connect(TimePoint now, Outbox& out);

  // What is acknowledged at once is; the rest waits for AcknowledgeReceived, which the stack
  // calls after the packets that arrived together, so that one ACK covers them.
  void Input(const TcpSegment& segment, TimePoint now, Outbox& out);
  void AcknowledgeReceived(TimePoint now, Outbox& out);
  // When now is past next_timer().
  void OnTimer(TimePoint now, Outbox& out);
  TimePoint next_timer() const;

  // The user's side. Read gives 0 when there is nothing yet; see readable() and failure().
  size_t Read(MutableBytes buffer, TimePoint now, Outbox& out);
  // Copies what fits in the send buffer and sends what the windows allow.
  size_t Write(ByteView bytes, TimePoint now, Outbox& out);
  void CloseWrite(TimePoint now, Outbox& out);
  // Without farewell when bytes are left unread, as a closed socket does; else with FIN.
  void Close(TimePoint now, Outbox& out);
  // Sends RST and ends the connection with the error.
  void Abort(const Error& error, Outbox& out);

  State state() const { return state_; }
  bool established() const { return state_ != State::kSynSent && state_ != State::kSynReceived; }
  // Whether the handshake completed, though the connection may have ended since.
  bool opened() const { return opened_; }
  bool readable() const { return !received_.empty(); }
  bool read_ended() const { return fin_received_ && received_.empty(); }
  bool writable() const { return send_bytes_ < config_.send_buffer; }
  bool write_closed() const { return fin_queued_; }
  // Set once the connection is reset, refused or has timed out.
  const std::optional<Error>& failure() const { return failure_; }
  bool closed_by_user() const { return user_closed_; }
  size_t buffered_bytes() const { return send_bytes_ + received_bytes_ + ooo_bytes_; }
  uint64_t retransmitted() const { return retransmitted_; }

  const AddrPort& local() const { return local_; }
  const AddrPort& remote() const { return remote_; }

  // Notified whenever something changes for the user. Waited on under the stack's lock. What
  // Input changes is only marked, so that the stack notifies once for many segments: it takes the
  // mark under its lock, and may notify after releasing it.
  Condition changed;
  bool TakeNotification() { return std::exchange(notify_, false); }

 private:
  uint32_t WireSeq(uint64_t position) const { return iss_ + static_cast<uint32_t>(position); }
  uint64_t UnwrapAck(uint32_t ack) const;
  uint64_t UnwrapSeq(uint32_t seq) const;
  uint64_t DataEnd() const { return send_start_ + send_bytes_; }
  size_t FlightSize() const { return static_cast<size_t>(snd_nxt_ - snd_una_); }
  size_t FreeReceive() const;
  uint16_t WindowField();

  void SendSyn(Outbox& out);
  void SendSegment(uint64_t position, size_t length, uint8_t flags, Outbox& out);
  void SendAck(Outbox& out);
  void Retransmit(uint64_t position, Outbox& out);
  void Output(TimePoint now, Outbox& out);
  void ApplyOptions(const TcpSegment& syn);
  void ProcessAck(const TcpSegment& segment, TimePoint now, Outbox& out);
  void ProcessData(const TcpSegment& segment, TimePoint now, Outbox& out);
  void ReceiveFin();
  void UpdateSacks(const TcpSegment& segment);
  bool NextHole(uint64_t& begin, uint64_t& end) const;
  // Whether the peer's SACKs say that the segment at snd_una_ was lost: more than two segments'
  // worth, or three ranges apart, have arrived above it.
  bool FirstHoleLost() const;
  void EnterRecovery(Outbox& out);
  void FinAcked(TimePoint now);
  void Finish(std::optional<Error> failure);
  void ArmRetransmit(TimePoint now);
  void RttSample(Duration sample);

  const TcpConfig config_;
  const AddrPort local_;
  const AddrPort remote_;
  State state_ = State::kClosed;

  // Sequence positions count from the initial number, whose SYN is position 0.
  uint32_t iss_ = 0;
  uint32_t irs_ = 0;
  uint64_t snd_una_ = 0;
  uint64_t snd_nxt_ = 0;
  uint64_t snd_max_ = 0;
  uint64_t rcv_nxt_ = 0;
  uint64_t rcv_adv_ = 0;  // the right edge of the window offered, which never moves back
  uint64_t snd_wl1_ = 0;
  uint64_t snd_wl2_ = 0;
  size_t snd_wnd_ = 0;
  uint8_t snd_scale_ = 0;
  uint8_t rcv_scale_ = 0;
  bool scaling_ = false;
  bool sack_ok_ = false;
  size_t mss_ = 536;
  // The most new data in one packet: several segments' worth for a device that cuts them.
  size_t burst_ = 536;

  // What is written and not yet acknowledged, from position send_start_.
  std::deque<Buffer> send_;
  uint64_t send_start_ = 1;
  size_t send_bytes_ = 0;
  bool fin_queued_ = false;
  bool fin_sent_ = false;

  std::deque<Buffer> received_;
  size_t received_bytes_ = 0;
  std::map<uint64_t, Buffer> ooo_;
  size_t ooo_bytes_ = 0;
  std::optional<uint64_t> fin_at_;
  bool fin_received_ = false;
  int unacked_segments_ = 0;
  bool ack_now_ = false;

  // Congestion.
  size_t cwnd_ = 0;
  size_t ssthresh_ = SIZE_MAX;
  int dupacks_ = 0;
  bool in_recovery_ = false;
  uint64_t recover_ = 0;
  uint64_t rexmit_next_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> sacked_;  // merged, above snd_una_

  // Timers.
  Duration srtt_{};
  Duration rttvar_{};
  Duration rto_ = std::chrono::seconds(1);
  bool rtt_timing_ = false;
  uint64_t rtt_position_ = 0;
  TimePoint rtt_start_;
  int retries_ = 0;
  TimePoint retransmit_at_ = kNoDeadline;
  TimePoint delayed_ack_at_ = kNoDeadline;
  TimePoint keepalive_at_ = kNoDeadline;
  TimePoint linger_at_ = kNoDeadline;  // TIME-WAIT, or waiting for the peer's FIN after Close
  int probes_ = 0;

  bool notify_ = false;
  bool user_closed_ = false;
  bool opened_ = false;
  std::optional<Error> failure_;
  uint64_t retransmitted_ = 0;
};

}  // namespace kestrune::ipstack
