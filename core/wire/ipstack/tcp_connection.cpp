#include "core/wire/ipstack/tcp_connection.h"

#include "platform/random.h"

namespace kestrune::ipstack {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kMinRto = milliseconds(200);
constexpr Duration kMaxRto = seconds(60);
constexpr Duration kDelayedAck = milliseconds(20);
constexpr Duration kTimeWait = seconds(2);
constexpr Duration kFinWait2 = seconds(60);
constexpr int kMaxRetries = 12;
constexpr int kMaxSynRetries = 6;
constexpr size_t kInitialWindowSegments = 10;
constexpr size_t kMaxSackRanges = 32;
constexpr size_t kChunk = 64 * 1024;
// A segment smaller than this joins the last one received, up to kJoined bytes: each buffer costs
// 64 bytes and more to hold, however little it carries.
constexpr size_t kSmallSegment = 512;
constexpr size_t kJoined = 4096;
// Pieces held out of order, for each this many bytes of the receive buffer: a peer's full-sized
// segments never come near it, and one byte with a gap after each would cost a buffer a byte.
constexpr size_t kBytesPerPiece = 512;

size_t HeaderOverhead(const AddrPort& local) { return IpHeaderSize(local.addr) + 20; }

}  // namespace

TcpConnection::TcpConnection(const TcpConfig& config, const AddrPort& local, const AddrPort& remote)
    : config_(config), local_(local), remote_(remote) {
  iss_ = static_cast<uint32_t>(platform::FastRandom());
  while (rcv_scale_ < 14 && (config_.receive_buffer >> rcv_scale_) > 65535) ++rcv_scale_;
}

uint64_t TcpConnection::UnwrapAck(uint32_t ack) const {
  const auto delta = static_cast<int32_t>(ack - WireSeq(snd_una_));
  return delta < 0 && uint64_t(-int64_t{delta}) > snd_una_ ? 0 : snd_una_ + delta;
}

uint64_t TcpConnection::UnwrapSeq(uint32_t seq) const {
  const auto delta = static_cast<int32_t>(seq - (irs_ + static_cast<uint32_t>(rcv_nxt_)));
  return delta < 0 && uint64_t(-int64_t{delta}) > rcv_nxt_ ? 0 : rcv_nxt_ + delta;
}

size_t TcpConnection::FreeReceive() const {
  const size_t held = received_bytes_ + ooo_bytes_;
  return held >= config_.receive_buffer ? 0 : config_.receive_buffer - held;
}

uint16_t TcpConnection::WindowField() {
  const size_t free =
      config_.receive_buffer > received_bytes_ ? config_.receive_buffer - received_bytes_ : 0;
  const size_t limit = size_t{65535} << (scaling_ ? rcv_scale_ : 0);
  // Offer in whole units of the scale, and never take back what was offered.
  const uint64_t edge = rcv_nxt_ + (std::min(free, limit) >> rcv_scale_ << rcv_scale_);
  rcv_adv_ = std::max(rcv_adv_, edge);
  // What was taken since need not fill whole units: round up, so that the edge said stays where
  // it was said to be, and hold the few bytes more that it then offers.
  const int shift = scaling_ ? rcv_scale_ : 0;
  const uint64_t units =
      std::min<uint64_t>((rcv_adv_ - rcv_nxt_ + (uint64_t{1} << shift) - 1) >> shift, 65535);
  rcv_adv_ = std::max(rcv_adv_, rcv_nxt_ + (units << shift));
  return static_cast<uint16_t>(units);
}

void TcpConnection::SendSyn(Outbox& out) {
  TcpSegment spec{.source_port = local_.port,
                  .destination_port = remote_.port,
                  .seq = iss_,
                  .flags = kTcpSyn,
                  .window = static_cast<uint16_t>(std::min<size_t>(config_.receive_buffer, 65535)),
                  .mss = static_cast<uint16_t>(config_.mtu - HeaderOverhead(local_))};
  if (state_ == State::kSynReceived) {
    spec.flags |= kTcpAck;
    spec.ack = irs_ + 1;
    if (scaling_) spec.window_scale = rcv_scale_;
    spec.sack_permitted = sack_ok_;
  } else {
    spec.window_scale = rcv_scale_;
    spec.sack_permitted = true;
  }
  out.packets.push_back(BuildTcp(local_.addr, remote_.addr, spec, {}));
}

void TcpConnection::SendSegment(uint64_t position, size_t length, uint8_t flags, Outbox& out) {
  std::array<ByteView, 8> parts;
  size_t count = 0;
  if (length > 0) {
    // The parts of the send buffer that hold [position, position + length).
    uint64_t at = send_start_;
    size_t left = length;
    for (const Buffer& chunk : send_) {
      if (left == 0 || count == parts.size()) break;
      const uint64_t end = at + chunk.size();
      if (end > position) {
        const size_t skip = position > at ? static_cast<size_t>(position - at) : 0;
        const size_t take = std::min(chunk.size() - skip, left);
        parts[count++] = chunk.view().subspan(skip, take);
        left -= take;
      }
      at = end;
    }
    length -= left;
    if (length > 0 && position + length == DataEnd()) flags |= kTcpPsh;
  }
  std::array<SackBlock, 3> blocks;
  size_t sacks = 0;
  // Blocks that would pass the MTU are left out; a pure ACK then carries them. The peer's MSS
  // bounds a segment too, since its link may be narrower than ours, and a packet that the device
  // cuts carries them in every piece.
  const size_t largest = std::min(config_.mtu - HeaderOverhead(local_), mss_);
  const size_t room = largest - std::min(length, largest);
  const size_t fitting = room >= 4 ? std::min<size_t>(3, (room - 4) / 8) : 0;
  bool all_said = true;
  if (sack_ok_) {
    for (const auto& [begin, piece] : ooo_) {
      const uint64_t end = begin + piece.size();
      if (sacks > 0 && blocks[sacks - 1].right == irs_ + static_cast<uint32_t>(begin)) {
        blocks[sacks - 1].right = irs_ + static_cast<uint32_t>(end);
      } else if (sacks < fitting) {
        blocks[sacks++] = {irs_ + static_cast<uint32_t>(begin), irs_ + static_cast<uint32_t>(end)};
      } else {
        all_said = sacks == blocks.size();
        break;
      }
    }
  }
  const TcpSegment spec{.source_port = local_.port,
                        .destination_port = remote_.port,
                        .seq = WireSeq(position),
                        .ack = irs_ + static_cast<uint32_t>(rcv_nxt_),
                        .flags = static_cast<uint8_t>(flags | kTcpAck),
                        .window = WindowField(),
                        .sacks = {blocks.begin(), blocks.begin() + sacks}};
  out.packets.push_back(BuildTcp(local_.addr, remote_.addr, spec, std::span(parts.data(), count)));
  unacked_segments_ = 0;
  if (all_said) ack_now_ = false;
  delayed_ack_at_ = kNoDeadline;
}

void TcpConnection::SendAck(Outbox& out) { SendSegment(snd_nxt_, 0, 0, out); }

void TcpConnection::ApplyOptions(const TcpSegment& syn) {
  scaling_ = syn.window_scale.has_value();
  snd_scale_ = scaling_ ? *syn.window_scale : 0;
  if (!scaling_) rcv_scale_ = 0;
  sack_ok_ = syn.sack_permitted;
  const size_t ours = config_.mtu - HeaderOverhead(local_);
  const size_t theirs = syn.mss.value_or(local_.addr.Is4() ? 536 : 1220);
  mss_ = std::max<size_t>(std::min(ours, theirs), 64);
  // The device's pieces are as large as the MTU allows, so they fit only a peer that takes those.
  burst_ = mss_;
  if (config_.segment_limit > config_.mtu && mss_ == ours) {
    burst_ = std::max(mss_, (config_.segment_limit - HeaderOverhead(local_)) / mss_ * mss_);
  }
  cwnd_ = kInitialWindowSegments * mss_;
  snd_wnd_ = syn.window;  // a SYN's window is never scaled
  irs_ = syn.seq;
  rcv_nxt_ = 1;
  rcv_adv_ = 1;
}

void TcpConnection::AcceptSyn(const TcpSegment& syn, TimePoint now, Outbox& out) {
  state_ = State::kSynReceived;
  ApplyOptions(syn);
  snd_nxt_ = snd_max_ = 1;
  SendSyn(out);
  ArmRetransmit(now);
}

void TcpConnection::Connect(TimePoint now, Outbox& out) {
  state_ = State::kSynSent;
  snd_nxt_ = snd_max_ = 1;
  SendSyn(out);
  ArmRetransmit(now);
}

void TcpConnection::ArmRetransmit(TimePoint now) { retransmit_at_ = now + rto_; }

void TcpConnection::RttSample(Duration sample) {
  if (srtt_ == Duration{}) {
    srtt_ = sample;
    rttvar_ = sample / 2;
  } else {
    const Duration error = srtt_ > sample ? srtt_ - sample : sample - srtt_;
    rttvar_ = (3 * rttvar_ + error) / 4;
    srtt_ = (7 * srtt_ + sample) / 8;
  }
  rto_ = std::clamp<Duration>(srtt_ + std::max<Duration>(4 * rttvar_, milliseconds(10)), kMinRto,
                              kMaxRto);
}

void TcpConnection::Finish(std::optional<Error> failure) {
  if (failure && !failure_) failure_ = std::move(failure);
  state_ = State::kClosed;
  retransmit_at_ = delayed_ack_at_ = keepalive_at_ = linger_at_ = kNoDeadline;
  send_.clear();
  send_bytes_ = 0;
  ooo_.clear();
  ooo_bytes_ = 0;
  changed.NotifyAll();
}

void TcpConnection::Abort(const Error& error, Outbox& out) {
  if (state_ == State::kClosed) return;
  if (state_ != State::kSynSent) {
    const TcpSegment spec{.source_port = local_.port,
                          .destination_port = remote_.port,
                          .seq = WireSeq(snd_nxt_),
                          .ack = irs_ + static_cast<uint32_t>(rcv_nxt_),
                          .flags = kTcpRst | kTcpAck};
    out.packets.push_back(BuildTcp(local_.addr, remote_.addr, spec, {}));
  }
  Finish(error);
}

void TcpConnection::Input(const TcpSegment& segment, TimePoint now, Outbox& out) {
  if (state_ == State::kClosed) return;
  if (state_ == State::kSynSent) {
    const bool acceptable = segment.Has(kTcpAck) && UnwrapAck(segment.ack) == 1;
    if (segment.Has(kTcpRst)) {
      if (acceptable) Finish(Error(kErrConnectionRefused));
      return;
    }
    if (!segment.Has(kTcpSyn) || !acceptable) return;
    ApplyOptions(segment);
    snd_una_ = 1;
    snd_wl1_ = rcv_nxt_;
    snd_wl2_ = 1;
    state_ = State::kEstablished;
    opened_ = true;
    retries_ = 0;
    retransmit_at_ = kNoDeadline;
    SendAck(out);
    changed.NotifyAll();
    return;
  }

  const uint64_t seq = UnwrapSeq(segment.seq);
  if (segment.Has(kTcpRst)) {
    // Only a reset within the window is believed.
    if (seq >= rcv_nxt_ && seq <= std::max(rcv_adv_, rcv_nxt_ + 1)) {
      Finish(Error(kErrConnectionReset));
    }
    return;
  }
  if (segment.Has(kTcpSyn)) {
    // A SYN repeated while ours is unanswered is answered again; any other gets an ACK.
    if (state_ == State::kSynReceived && segment.seq == irs_) {
      SendSyn(out);
    } else {
      SendAck(out);
    }
    return;
  }
  if (!segment.Has(kTcpAck)) return;
  probes_ = 0;
  if (config_.keepalive_idle > Duration{}) keepalive_at_ = now + config_.keepalive_idle;

  if (state_ == State::kSynReceived) {
    if (UnwrapAck(segment.ack) != 1) {
      const TcpSegment spec{.source_port = local_.port,
                            .destination_port = remote_.port,
                            .seq = segment.ack,
                            .flags = kTcpRst};
      out.packets.push_back(BuildTcp(local_.addr, remote_.addr, spec, {}));
      return;
    }
    state_ = State::kEstablished;
    opened_ = true;
    snd_una_ = 1;
    snd_wl1_ = seq;
    snd_wl2_ = 1;
    snd_wnd_ = size_t{segment.window} << snd_scale_;
    retries_ = 0;
    retransmit_at_ = kNoDeadline;
    changed.NotifyAll();
  }

  ProcessAck(segment, now, out);
  if (state_ == State::kClosed) return;
  ProcessData(segment, now, out);
  if (state_ == State::kClosed) return;
  Output(now, out);
  if (ack_now_) SendAck(out);
}

void TcpConnection::AcknowledgeReceived(TimePoint now, Outbox& out) {
  if (state_ == State::kClosed || !established()) return;
  if (ack_now_ || unacked_segments_ >= 2) {
    SendAck(out);
  } else if (unacked_segments_ > 0 && delayed_ack_at_ == kNoDeadline) {
    delayed_ack_at_ = now + kDelayedAck;
  }
}

void TcpConnection::UpdateSacks(const TcpSegment& segment) {
  for (const SackBlock& block : segment.sacks) {
    const uint64_t left = UnwrapAck(block.left);
    const uint64_t right = UnwrapAck(block.right);
    if (left >= right || left < snd_una_ || right > snd_max_) continue;
    sacked_.emplace_back(left, right);
  }
  std::sort(sacked_.begin(), sacked_.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& range : sacked_) {
    if (range.second <= snd_una_) continue;
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  // The newest information is about the highest ranges; keep those.
  if (merged.size() > kMaxSackRanges) {
    merged.erase(merged.begin(), merged.end() - kMaxSackRanges);
  }
  sacked_ = std::move(merged);
}

bool TcpConnection::NextHole(uint64_t& begin, uint64_t& end) const {
  if (sacked_.empty()) return false;
  uint64_t at = std::max(rexmit_next_, snd_una_);
  for (const auto& [left, right] : sacked_) {
    if (at < left) {
      begin = at;
      end = std::min<uint64_t>(left, at + mss_);
      return true;
    }
    at = std::max(at, right);
  }
  return false;
}

bool TcpConnection::FirstHoleLost() const {
  uint64_t above = 0;
  for (const auto& [left, right] : sacked_) above += right - left;
  return above > 2 * mss_ || sacked_.size() >= 3;
}

void TcpConnection::EnterRecovery(Outbox& out) {
  ssthresh_ = std::max(FlightSize() / 2, 2 * mss_);
  cwnd_ = ssthresh_ + 3 * mss_;
  in_recovery_ = true;
  recover_ = snd_max_;
  Retransmit(snd_una_, out);
  rexmit_next_ = snd_una_ + mss_;
  rtt_timing_ = false;
}

void TcpConnection::Retransmit(uint64_t position, Outbox& out) {
  ++retransmitted_;
  if (position >= DataEnd()) {
    if (fin_sent_) SendSegment(DataEnd(), 0, kTcpFin, out);
    return;
  }
  // Never past what was sent: the peer would acknowledge bytes that we don't know went out.
  const uint64_t end = std::min(DataEnd(), std::max(snd_max_, position + 1));
  SendSegment(position, std::min<size_t>(mss_, static_cast<size_t>(end - position)), 0, out);
}

void TcpConnection::ProcessAck(const TcpSegment& segment, TimePoint now, Outbox& out) {
  const uint64_t ack = UnwrapAck(segment.ack);
  if (ack > snd_max_) {
    ack_now_ = true;
    return;
  }
  if (ack < snd_una_) return;
  // The peer's window, from the newest segment.
  const size_t window = size_t{segment.window} << snd_scale_;
  const bool window_changed = window != snd_wnd_;
  const uint64_t seq = UnwrapSeq(segment.seq);
  if (seq > snd_wl1_ || (seq == snd_wl1_ && ack >= snd_wl2_)) {
    snd_wnd_ = window;
    snd_wl1_ = seq;
    snd_wl2_ = ack;
  }
  if (sack_ok_ && !segment.sacks.empty()) UpdateSacks(segment);

  if (ack == snd_una_) {
    // A peer that answers with its window shut is there, however long it keeps it so.
    if (window == 0) retries_ = 0;
    // The answers to probes of a closed window say nothing of loss.
    const bool duplicate = segment.payload.empty() && !segment.Has(kTcpFin) &&
                           snd_max_ > snd_una_ && window > 0 &&
                           (!window_changed || !segment.sacks.empty());
    if (duplicate) ++dupacks_;
    if (in_recovery_) {
      if (!duplicate) return;
      cwnd_ += mss_;
      uint64_t begin, end;
      if (NextHole(begin, end)) {
        SendSegment(begin, static_cast<size_t>(std::min(end, DataEnd()) - begin), 0, out);
        ++retransmitted_;
        rexmit_next_ = end;
      }
    } else if (duplicate && dupacks_ == 3) {
      EnterRecovery(out);
    } else if (!segment.sacks.empty() && snd_max_ > snd_una_ && window > 0 &&
               snd_una_ >= recover_ && FirstHoleLost()) {
      // What the peer holds above snd_una_ says that it was lost, however few duplicate ACKs
      // came: a small flight leaves fewer than three, and ACKs that carry data count as none.
      EnterRecovery(out);
    }
    return;
  }

  // New data is acknowledged.
  const size_t acked = static_cast<size_t>(ack - snd_una_);
  const uint64_t data_acked_to = std::min(ack, DataEnd());
  size_t drop = data_acked_to > send_start_ ? static_cast<size_t>(data_acked_to - send_start_) : 0;
  send_start_ += drop;
  send_bytes_ -= drop;
  while (drop > 0) {
    Buffer& front = send_.front();
    const size_t take = std::min(drop, front.size());
    front.Advance(take);
    drop -= take;
    if (front.empty()) send_.pop_front();
  }
  snd_una_ = ack;
  if (snd_nxt_ < snd_una_) snd_nxt_ = snd_una_;
  dupacks_ = 0;
  if (retries_ > 0 && srtt_ != Duration{}) {
    // Progress ends the backing off.
    rto_ = std::clamp<Duration>(srtt_ + std::max<Duration>(4 * rttvar_, milliseconds(10)), kMinRto,
                                kMaxRto);
  }
  retries_ = 0;
  if (rtt_timing_ && ack > rtt_position_) {
    rtt_timing_ = false;
    RttSample(now - rtt_start_);
  }
  if (in_recovery_) {
    if (ack >= recover_) {
      in_recovery_ = false;
      cwnd_ = std::min(ssthresh_, FlightSize() + mss_);
      cwnd_ = std::max(cwnd_, 2 * mss_);
    } else {
      // A partial acknowledgment: the next loss is at snd_una_, unless SACK says otherwise.
      cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
      uint64_t begin, end;
      rexmit_next_ = std::max(rexmit_next_, snd_una_);
      if (NextHole(begin, end)) {
        SendSegment(begin, static_cast<size_t>(std::min(end, DataEnd()) - begin), 0, out);
        ++retransmitted_;
        rexmit_next_ = end;
      } else if (sacked_.empty()) {
        Retransmit(snd_una_, out);
      }
    }
  } else if (cwnd_ < ssthresh_) {
    cwnd_ += std::min(acked, 2 * mss_);
  } else {
    cwnd_ += std::max<size_t>(1, mss_ * std::min(acked, cwnd_) / cwnd_);
  }
  if (!sacked_.empty()) UpdateSacks({});
  if (fin_sent_ && ack == DataEnd() + 1) FinAcked(now);
  if (state_ == State::kClosed) return;
  retransmit_at_ = snd_max_ > snd_una_ ? now + rto_ : kNoDeadline;
  notify_ = true;
}

void TcpConnection::FinAcked(TimePoint now) {
  switch (state_) {
    case State::kFinWait1:
      state_ = State::kFinWait2;
      if (user_closed_) linger_at_ = now + kFinWait2;
      break;
    case State::kClosing:
      state_ = State::kTimeWait;
      linger_at_ = now + kTimeWait;
      break;
    case State::kLastAck:
      Finish(std::nullopt);
      break;
    default:
      break;
  }
}

void TcpConnection::ReceiveFin() {
  fin_received_ = true;
  fin_at_.reset();
  rcv_nxt_ += 1;
  ack_now_ = true;
  switch (state_) {
    case State::kEstablished:
      state_ = State::kCloseWait;
      break;
    case State::kFinWait1:
      state_ = State::kClosing;
      break;
    case State::kFinWait2:
      state_ = State::kTimeWait;
      linger_at_ = Now() + kTimeWait;
      break;
    default:
      break;
  }
  changed.NotifyAll();
}

void TcpConnection::ProcessData(const TcpSegment& segment, TimePoint now, Outbox& out) {
  ByteView payload = segment.payload;
  uint64_t seq = UnwrapSeq(segment.seq);
  const bool fin = segment.Has(kTcpFin);
  if (payload.empty() && !fin) {
    // A segment from before the window, such as a keep-alive probe, is answered.
    if (seq < rcv_nxt_) ack_now_ = true;
    return;
  }
  if (fin_received_) {
    // All that the peer sends after its FIN is a repeat.
    ack_now_ = true;
    return;
  }
  if (user_closed_ && !payload.empty()) {
    // Nobody will read it.
    Abort(Error(kErrConnectionReset), out);
    return;
  }
  if (seq < rcv_nxt_) {
    const uint64_t old = rcv_nxt_ - seq;
    if (old >= payload.size() + (fin ? 1 : 0)) {
      ack_now_ = true;  // a repeat: say again where we are
      return;
    }
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(old, payload.size()));
    payload = payload.subspan(skip);
    seq += skip;
  }
  // Beyond what may be held is dropped; the peer retransmits it when the window opens. What lies
  // within the window offered always fits, since the window never passes the buffer's room.
  const uint64_t offered = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  const uint64_t limit = rcv_nxt_ + std::max<uint64_t>(FreeReceive(), offered);
  bool fin_fits = fin;
  if (seq + payload.size() > limit) {
    const size_t keep = seq >= limit ? 0 : static_cast<size_t>(limit - seq);
    payload = payload.first(keep);
    fin_fits = false;
    ack_now_ = true;
  }
  if (seq == rcv_nxt_) {
    if (!payload.empty()) {
      if (payload.size() < kSmallSegment && !received_.empty() &&
          received_.back().size() < kJoined) {
        received_.back().Append(payload);
      } else {
        received_.push_back(Buffer::CopyOf(payload));
      }
      received_bytes_ += payload.size();
      rcv_nxt_ += payload.size();
      ++unacked_segments_;
    }
    // What was waiting out of order may follow now.
    while (!ooo_.empty() && ooo_.begin()->first <= rcv_nxt_) {
      auto node = ooo_.extract(ooo_.begin());
      ooo_bytes_ -= node.mapped().size();
      const uint64_t end = node.key() + node.mapped().size();
      if (end > rcv_nxt_) {
        node.mapped().Advance(static_cast<size_t>(rcv_nxt_ - node.key()));
        received_bytes_ += node.mapped().size();
        rcv_nxt_ = end;
        received_.push_back(std::move(node.mapped()));
      }
      ack_now_ = true;
    }
    if (fin_fits && seq + payload.size() == rcv_nxt_) fin_at_ = rcv_nxt_;
    if (fin_at_ && *fin_at_ == rcv_nxt_) ReceiveFin();
    if (!payload.empty()) notify_ = true;
  } else {
    // Out of order: keep it, clipped to what no other piece holds, and say so at once.
    ack_now_ = true;
    if (ooo_.size() >= std::max<size_t>(config_.receive_buffer / kBytesPerPiece, 64)) return;
    if (fin_fits) fin_at_ = seq + payload.size();
    uint64_t begin = seq;
    uint64_t end = seq + payload.size();
    auto next = ooo_.upper_bound(begin);
    if (next != ooo_.begin()) {
      const auto previous = std::prev(next);
      begin = std::max(begin, previous->first + previous->second.size());
    }
    while (next != ooo_.end() && next->first + next->second.size() <= end && next->first >= begin) {
      ooo_bytes_ -= next->second.size();
      next = ooo_.erase(next);
    }
    if (next != ooo_.end() && next->first < end) end = next->first;
    if (begin < end) {
      const ByteView piece =
          payload.subspan(static_cast<size_t>(begin - seq), static_cast<size_t>(end - begin));
      ooo_.emplace(begin, Buffer::CopyOf(piece));
      ooo_bytes_ += piece.size();
    }
  }
  (void)now;
}

void TcpConnection::Output(TimePoint now, Outbox& out) {
  if (!established() || state_ == State::kClosed) return;
  while (true) {
    const uint64_t data_end = DataEnd();
    if (snd_nxt_ < data_end) {
      // Each of the first two duplicate ACKs lets one more segment out, so that a flight too
      // small to bring three of them back brings them still.
      const size_t limited = in_recovery_ ? 0 : static_cast<size_t>(std::min(dupacks_, 2)) * mss_;
      const size_t window = std::min(cwnd_ + limited, snd_wnd_);
      const size_t flight = FlightSize();
      if (flight >= window) break;
      size_t length =
          std::min<size_t>({burst_, static_cast<size_t>(data_end - snd_nxt_), window - flight});
      // Pieces cut by the device are whole, but for the last of what is written.
      if (length > mss_ && snd_nxt_ + length < data_end) length -= length % mss_;
      // Avoid silly small segments while others are in flight.
      if (length < mss_ && snd_nxt_ + length < data_end && flight > 0) break;
      if (!rtt_timing_ && snd_nxt_ >= snd_max_) {
        rtt_timing_ = true;
        rtt_position_ = snd_nxt_;
        rtt_start_ = now;
      }
      SendSegment(snd_nxt_, length, 0, out);
      snd_nxt_ += length;
    } else if (fin_queued_ && snd_nxt_ == data_end) {
      SendSegment(snd_nxt_, 0, kTcpFin, out);
      snd_nxt_ += 1;
      if (!fin_sent_) {
        fin_sent_ = true;
        if (state_ == State::kEstablished) state_ = State::kFinWait1;
        if (state_ == State::kCloseWait) state_ = State::kLastAck;
      }
    } else {
      break;
    }
    snd_max_ = std::max(snd_max_, snd_nxt_);
  }
  if (snd_max_ > snd_una_ && retransmit_at_ == kNoDeadline) ArmRetransmit(now);
  // A closed window is probed when the retransmission timer fires.
  if (snd_max_ == snd_una_ && DataEnd() > snd_nxt_ && snd_wnd_ == 0 &&
      retransmit_at_ == kNoDeadline) {
    ArmRetransmit(now);
  }
}

TimePoint TcpConnection::next_timer() const {
  return std::min({retransmit_at_, delayed_ack_at_, keepalive_at_, linger_at_});
}

void TcpConnection::OnTimer(TimePoint now, Outbox& out) {
  if (state_ == State::kClosed) return;
  if (linger_at_ <= now) {
    Finish(std::nullopt);
    return;
  }
  if (delayed_ack_at_ <= now) SendAck(out);
  if (retransmit_at_ <= now) {
    retransmit_at_ = kNoDeadline;
    const bool handshake = !established();
    if (++retries_ > (handshake ? kMaxSynRetries : kMaxRetries)) {
      Abort(Error(kErrConnectionTimedOut), out);
      return;
    }
    rto_ = std::min(rto_ * 2, kMaxRto);
    if (handshake) {
      SendSyn(out);
    } else if (snd_wnd_ == 0 && DataEnd() > snd_una_) {
      // Probe the closed window with one byte, until the peer opens it. The byte is not counted
      // as sent: a peer whose window is closed takes only segments at its edge, so our ACKs keep
      // to snd_una_ while it holds the window shut, or it drops them and waits on its timers too.
      // Probes count as retries until one is answered, so that a peer that vanished with its
      // window shut is given up on.
      ++retransmitted_;
      SendSegment(snd_una_, 1, 0, out);
      snd_max_ = std::max(snd_max_, snd_una_ + 1);
      snd_nxt_ = snd_una_;
    } else if (snd_max_ > snd_una_) {
      ssthresh_ = std::max(FlightSize() / 2, 2 * mss_);
      cwnd_ = mss_;
      in_recovery_ = false;
      // What the peer SACKs of what was sent before says nothing new until that is acknowledged.
      recover_ = snd_max_;
      dupacks_ = 0;
      sacked_.clear();
      rtt_timing_ = false;
      snd_nxt_ = snd_una_;
      ++retransmitted_;
      if (snd_una_ >= DataEnd()) {
        Retransmit(snd_una_, out);
        snd_nxt_ = snd_max_;
      } else {
        Output(now, out);
      }
    }
    if (snd_max_ > snd_una_ || DataEnd() > snd_una_ || !established()) ArmRetransmit(now);
  }
  if (keepalive_at_ <= now) {
    if (probes_ >= config_.keepalive_count) {
      Abort(Error(kErrConnectionTimedOut), out);
      return;
    }
    ++probes_;
    // An old sequence number, which the peer must acknowledge.
    SendSegment(snd_una_ - 1, 0, 0, out);
    keepalive_at_ = now + config_.keepalive_interval;
  }
}

size_t TcpConnection::Read(MutableBytes buffer, TimePoint now, Outbox& out) {
  const size_t before = FreeReceive();
  size_t count = 0;
  while (count < buffer.size() && !received_.empty()) {
    Buffer& front = received_.front();
    const size_t moved = CopyBytes(buffer.subspan(count), front.view());
    front.Advance(moved);
    count += moved;
    if (front.empty()) received_.pop_front();
  }
  received_bytes_ -= count;
  // Tell the peer when the window has opened by much, so that a sender it held back resumes.
  const uint64_t offered = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  const size_t after = FreeReceive();
  if (established() && !fin_received_ && count > 0 && after > offered &&
      after - offered >= std::min(config_.receive_buffer / 2, 2 * mss_) &&
      (offered < config_.receive_buffer / 2 || before < 2 * mss_)) {
    SendAck(out);
  }
  (void)now;
  return count;
}

size_t TcpConnection::Write(ByteView bytes, TimePoint now, Outbox& out) {
  size_t count = 0;
  while (count < bytes.size() && send_bytes_ < config_.send_buffer) {
    const size_t take = std::min(bytes.size() - count, config_.send_buffer - send_bytes_);
    // Fill the last chunk before starting another.
    if (!send_.empty() && send_.back().size() < kChunk) {
      Buffer& last = send_.back();
      const size_t fill = std::min(take, kChunk - last.size());
      last.Append(bytes.subspan(count, fill));
      count += fill;
      send_bytes_ += fill;
      continue;
    }
    const size_t fill = std::min(take, kChunk);
    send_.push_back(Buffer::CopyOf(bytes.subspan(count, fill)));
    count += fill;
    send_bytes_ += fill;
  }
  Output(now, out);
  return count;
}

void TcpConnection::CloseWrite(TimePoint now, Outbox& out) {
  if (fin_queued_ || state_ == State::kClosed) return;
  fin_queued_ = true;
  Output(now, out);
}

void TcpConnection::Close(TimePoint now, Outbox& out) {
  if (user_closed_) return;
  user_closed_ = true;
  changed.NotifyAll();
  if (state_ == State::kClosed) return;
  if (!received_.empty() || !established()) {
    Abort(Error(kErrClosed), out);
    return;
  }
  CloseWrite(now, out);
  if (state_ == State::kFinWait2) linger_at_ = now + kFinWait2;
}

}  // namespace kestrune::ipstack
