#include "core/wire/kcp/kcp.h"

namespace kestrune::kcp {
namespace {

constexpr uint8_t kPush = 81;
constexpr uint8_t kAck = 82;
constexpr uint8_t kWindowAsk = 83;
constexpr uint8_t kWindowTell = 84;
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;

constexpr uint32_t kRtoNoDelay = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kDeadLink = 20;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 500;
constexpr uint32_t kProbeLimit = 120000;

int32_t Diff(uint32_t later, uint32_t earlier) { return int32_t(later - earlier); }

}  // namespace

std::optional<uint32_t> ConversationOf(ByteView datagram) {
  if (datagram.size() < kSegmentHeaderSize) return std::nullopt;
  return LoadLittleEndian<uint32_t>(datagram);
}

Kcp::Kcp(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {}

void Kcp::SetNoDelay(int nodelay, int interval_ms, int resend, bool no_congestion) {
  nodelay_ = nodelay;
  rx_minrto_ = nodelay != 0 ? kRtoNoDelay : kRtoMin;
  interval_ = uint32_t(std::clamp(interval_ms, 10, 5000));
  fastresend_ = uint32_t(std::max(resend, 0));
  no_congestion_ = no_congestion;
}

void Kcp::SetWindow(uint32_t send, uint32_t receive) {
  if (send > 0) snd_wnd_ = send;
  if (receive > 0) rcv_wnd_ = receive;
}

bool Kcp::SetMtu(size_t mtu) {
  if (mtu < 50) return false;
  mtu_ = mtu;
  return true;
}

void Kcp::Send(ByteView bytes) {
  const size_t mss = this->mss();
  if (!snd_queue_.empty() && snd_queue_.back().data.size() < mss) {
    Buffer& last = snd_queue_.back().data;
    const size_t room = std::min(mss - last.size(), bytes.size());
    last.Append(bytes.first(room));
    bytes = bytes.subspan(room);
  }
  while (!bytes.empty()) {
    const size_t size = std::min(mss, bytes.size());
    Segment& segment = snd_queue_.emplace_back();
    segment.data = Buffer(mss);
    segment.data.Truncate(0);
    segment.data.Append(bytes.first(size));
    bytes = bytes.subspan(size);
  }
}

size_t Kcp::Receive(MutableBytes buffer) {
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  size_t count = 0;
  while (!rcv_queue_.empty() && count < buffer.size()) {
    count += rcv_queue_.front().MoveTo(buffer.subspan(count));
    if (rcv_queue_.front().empty()) rcv_queue_.pop_front();
  }
  while (!rcv_queue_.empty() && rcv_queue_.front().empty()) rcv_queue_.pop_front();
  readable_ -= count;
  MoveReady();
  // Tell a peer that saw a shut window that it is open again.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return count;
}

uint32_t Kcp::FreeReceiveWindow() const {
  return rcv_queue_.size() < rcv_wnd_ ? uint32_t(rcv_wnd_ - rcv_queue_.size()) : 0;
}

void Kcp::UpdateRtt(int32_t rtt) {
  // The echoed time is the peer's to choose. A sample past the longest time-out says no more than
  // one at it does, and bounded so, the sums below cannot overflow.
  rtt = std::min(rtt, int32_t(kRtoMax));
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt / 2;
  } else {
    const int32_t delta = std::abs(rtt - rx_srtt_);
    rx_rttvar_ = (3 * rx_rttvar_ + delta) / 4;
    rx_srtt_ = std::max((7 * rx_srtt_ + rtt) / 8, 1);
  }
  const uint32_t rto = uint32_t(rx_srtt_) + std::max(interval_, uint32_t(4 * rx_rttvar_));
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

void Kcp::ShrinkSendBuffer() {
  while (!snd_buf_.empty() && snd_buf_.front().acked) snd_buf_.pop_front();
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn;
}

void Kcp::AckSegment(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Segment& segment : snd_buf_) {
    if (segment.sn == sn) {
      segment.acked = true;
      segment.data = {};
      break;
    }
    if (Diff(sn, segment.sn) < 0) break;
  }
}

void Kcp::CountFastAcks(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Segment& segment : snd_buf_) {
    if (Diff(sn, segment.sn) < 0) break;
    if (sn != segment.sn && Diff(segment.ts, ts) <= 0) ++segment.fastack;
  }
}

void Kcp::AcceptData(uint32_t sn, ByteView data) {
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  auto at = rcv_buf_.end();
  while (at != rcv_buf_.begin()) {
    const auto before = std::prev(at);
    if (before->sn == sn) return;
    if (Diff(sn, before->sn) > 0) break;
    at = before;
  }
  Segment segment;
  segment.sn = sn;
  segment.data = Buffer::CopyOf(data);
  rcv_buf_.insert(at, std::move(segment));
  MoveReady();
}

void Kcp::MoveReady() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    // One with nothing in it keeps its place in the order, and takes none in the window, which
    // nothing that a reader waits for would free.
    if (!rcv_buf_.front().data.empty()) {
      readable_ += rcv_buf_.front().data.size();
      rcv_queue_.push_back(std::move(rcv_buf_.front().data));
    }
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

bool Kcp::Input(ByteView datagram, bool regular, uint32_t now_ms, bool& window_moved) {
  current_ = now_ms;
  if (datagram.size() < kSegmentHeaderSize) return false;
  const uint32_t previous_una = snd_una_;
  bool acked = false;
  uint32_t latest_sn = 0;
  uint32_t latest_ts = 0;
  while (datagram.size() >= kSegmentHeaderSize) {
    const uint32_t conv = LoadLittleEndian<uint32_t>(datagram);
    const uint8_t cmd = datagram[4];
    const uint16_t wnd = LoadLittleEndian<uint16_t>(datagram.subspan(6));
    const uint32_t ts = LoadLittleEndian<uint32_t>(datagram.subspan(8));
    const uint32_t sn = LoadLittleEndian<uint32_t>(datagram.subspan(12));
    const uint32_t una = LoadLittleEndian<uint32_t>(datagram.subspan(16));
    const uint32_t length = LoadLittleEndian<uint32_t>(datagram.subspan(20));
    if (conv != conv_) return false;
    if (datagram.size() - kSegmentHeaderSize < length) return false;
    if (cmd < kPush || cmd > kWindowTell) return false;
    const ByteView data = datagram.subspan(kSegmentHeaderSize, length);
    datagram = datagram.subspan(kSegmentHeaderSize + length);

    if (regular) rmt_wnd_ = wnd;
    while (!snd_buf_.empty() && Diff(snd_buf_.front().sn, una) < 0) snd_buf_.pop_front();
    ShrinkSendBuffer();
    if (cmd == kAck) {
      AckSegment(sn);
      ShrinkSendBuffer();
      if (!acked || Diff(sn, latest_sn) > 0) {
        latest_sn = sn;
        latest_ts = ts;
      }
      acked = true;
    } else if (cmd == kPush) {
      if (Diff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
        acks_.push_back({sn, ts});
        if (Diff(sn, rcv_nxt_) >= 0) AcceptData(sn, data);
      }
    } else if (cmd == kWindowAsk) {
      probe_ |= kAskTell;
    }
  }
  if (acked) {
    CountFastAcks(latest_sn, latest_ts);
    if (Diff(current_, latest_ts) >= 0) UpdateRtt(Diff(current_, latest_ts));
  }
  window_moved = Diff(snd_una_, previous_una) > 0;
  if (window_moved && !no_congestion_ && cwnd_ < rmt_wnd_) {
    const uint32_t mss = uint32_t(this->mss());
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      incr_ = std::max(incr_, mss);
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  return true;
}

void Kcp::Emit(uint8_t cmd, uint32_t wnd, uint32_t ts, uint32_t sn, ByteView data) {
  if (!out_.empty() && out_.size() + kSegmentHeaderSize + data.size() > mtu_) EmitDone();
  MutableBytes header = out_.Extend(kSegmentHeaderSize);
  StoreLittleEndian<uint32_t>(header, conv_);
  header[4] = cmd;
  header[5] = 0;
  StoreLittleEndian<uint16_t>(header.subspan(6), uint16_t(std::min<uint32_t>(wnd, 0xffff)));
  StoreLittleEndian<uint32_t>(header.subspan(8), ts);
  StoreLittleEndian<uint32_t>(header.subspan(12), sn);
  StoreLittleEndian<uint32_t>(header.subspan(16), rcv_nxt_);
  StoreLittleEndian<uint32_t>(header.subspan(20), uint32_t(data.size()));
  out_.Append(data);
}

void Kcp::EmitDone() {
  if (out_.empty()) return;
  output_(out_.view());
  out_ = {};
}

void Kcp::Flush(uint32_t now_ms, bool acks_only) {
  current_ = now_ms;
  const uint32_t wnd = FreeReceiveWindow();
  for (size_t i = 0; i < acks_.size(); ++i) {
    // What lies below rcv_nxt is covered by every segment's una, but for the newest.
    if (Diff(acks_[i].sn, rcv_nxt_) >= 0 || i + 1 == acks_.size()) {
      Emit(kAck, wnd, acks_[i].ts, acks_[i].sn, {});
    }
  }
  acks_.clear();
  if (acks_only) return EmitDone();

  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::min(std::max(probe_wait_, kProbeInit) * 3 / 2, kProbeLimit);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & kAskSend) Emit(kWindowAsk, wnd, 0, 0, {});
  if (probe_ & kAskTell) Emit(kWindowTell, wnd, 0, 0, {});
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!no_congestion_) cwnd = std::min(cwnd_, cwnd);
  size_t new_segments = 0;
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment segment = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    segment.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(segment));
    ++new_segments;
  }

  const uint32_t resent = fastresend_ > 0 ? fastresend_ : UINT32_MAX;
  bool changed = false;
  bool lost = false;
  for (Segment& segment : snd_buf_) {
    if (segment.acked) continue;
    bool send = false;
    if (segment.xmit == 0) {
      send = true;
      segment.rto = rx_rto_;
      segment.resend_ts = current_ + segment.rto;
    } else if (segment.fastack >= resent ||
               (segment.fastack > 0 && new_segments == 0 && fastresend_ > 0)) {
      send = true;
      segment.fastack = 0;
      segment.rto = rx_rto_;
      segment.resend_ts = current_ + segment.rto;
      changed = true;
    } else if (Diff(current_, segment.resend_ts) >= 0) {
      send = true;
      segment.rto += nodelay_ == 0 ? rx_rto_ : rx_rto_ / 2;
      segment.rto = std::min(segment.rto, kRtoMax);
      segment.fastack = 0;
      segment.resend_ts = current_ + segment.rto;
      lost = true;
    }
    if (!send) continue;
    ++segment.xmit;
    segment.ts = current_;
    Emit(kPush, wnd, segment.ts, segment.sn, segment.data.view());
    if (segment.xmit >= kDeadLink) dead_ = true;
  }
  EmitDone();

  if (!no_congestion_) {
    const uint32_t mss = uint32_t(this->mss());
    if (changed) {
      ssthresh_ = std::max((snd_nxt_ - snd_una_) / 2, kThreshMin);
      cwnd_ = ssthresh_ + (fastresend_ > 0 ? fastresend_ : 0);
      incr_ = cwnd_ * mss;
    }
    if (lost) {
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss;
    }
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss;
    }
  }
}

}  // namespace kestrune::kcp
