// KCP, the reliable and ordered protocol over datagrams, as a state machine without I/O: the owner
// feeds it received datagrams and the clock, and sends what it outputs. It runs in stream mode,
// where bytes keep no message boundaries.
//
//   conv (4) | cmd (1) | frg (1) | wnd (2) | ts (4) | sn (4) | una (4) | len (4) | data
//
// All little-endian; a datagram holds segments back to back. Not for concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "core/runtime/buffer.h"

namespace kestrune::kcp {

inline constexpr size_t kSegmentHeaderSize = 24;

// The conversation number of a datagram, which the dialling side chooses.
std::optional<uint32_t> ConversationOf(ByteView datagram);

class Kcp {
 public:
  // Gets each datagram when it is complete.
  using Output = std::function<void(ByteView datagram)>;

  Kcp(uint32_t conv, Output output);

  // `nodelay` also lowers the least retransmission time-out; `resend` is the count of later
  // acknowledgements after which a segment goes again (0: never early); `no_congestion` turns
  // the congestion window off.
  void SetNoDelay(int nodelay, int interval_ms, int resend, bool no_congestion);
  void SetWindow(uint32_t send, uint32_t receive);
  // The largest datagram. False when it is too small.
  bool SetMtu(size_t mtu);

  uint32_t conv() const { return conv_; }
  uint32_t interval() const { return interval_; }
  size_t mss() const { return mtu_ - kSegmentHeaderSize; }

  // Queues bytes, however many.
  void Send(ByteView bytes);
  // Segments queued or in flight.
  size_t WaitingToSend() const { return snd_queue_.size() + snd_buf_.size(); }
  // Bytes that Send may take before the queue is longer than the window can soon carry.
  size_t SendRoom() const {
    const size_t limit = 2 * size_t(snd_wnd_);
    return WaitingToSend() < limit ? (limit - WaitingToSend()) * mss() : 0;
  }
  // Bytes ready to be read.
  size_t Readable() const { return readable_; }
  size_t Receive(MutableBytes buffer);

  // False for a datagram that is not of this conversation or is malformed. `regular` is false for
  // one rebuilt by error correction, whose window is stale. Gives whether the send window moved.
  bool Input(ByteView datagram, bool regular, uint32_t now_ms, bool& window_moved);
  size_t PendingAcks() const { return acks_.size(); }
  uint32_t receive_window() const { return rcv_wnd_; }

  // Sends acknowledgements and, unless `acks_only`, whatever the windows allow and is due.
  void Flush(uint32_t now_ms, bool acks_only = false);

  // A segment went out too often unanswered.
  bool IsDead() const { return dead_; }

 private:
  struct Segment {
    uint32_t sn = 0;
    uint32_t ts = 0;
    uint32_t resend_ts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    bool acked = false;
    Buffer data;
  };
  struct Ack {
    uint32_t sn;
    uint32_t ts;
  };

  void UpdateRtt(int32_t rtt);
  void ShrinkSendBuffer();
  void AckSegment(uint32_t sn);
  void CountFastAcks(uint32_t sn, uint32_t ts);
  void AcceptData(uint32_t sn, ByteView data);
  void MoveReady();
  uint32_t FreeReceiveWindow() const;
  void Emit(uint8_t cmd, uint32_t wnd, uint32_t ts, uint32_t sn, ByteView data);
  void EmitDone();

  const uint32_t conv_;
  const Output output_;
  size_t mtu_ = 1400;
  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  uint32_t rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttvar_ = 0;
  int32_t rx_srtt_ = 0;
  uint32_t rx_rto_ = 200;
  uint32_t rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32;
  uint32_t rcv_wnd_ = 32;
  uint32_t rmt_wnd_ = 32;
  uint32_t cwnd_ = 0;
  uint32_t incr_ = 0;
  uint32_t probe_ = 0;
  uint32_t probe_wait_ = 0;
  uint32_t ts_probe_ = 0;
  uint32_t interval_ = 100;
  int nodelay_ = 0;
  uint32_t fastresend_ = 0;
  bool no_congestion_ = false;
  bool dead_ = false;
  uint32_t current_ = 0;

  std::deque<Segment> snd_queue_;
  std::deque<Segment> snd_buf_;
  std::deque<Segment> rcv_buf_;  // in order of sn, with gaps
  std::deque<Buffer> rcv_queue_;
  size_t readable_ = 0;
  std::vector<Ack> acks_;
  Buffer out_;
};

}  // namespace kestrune::kcp
