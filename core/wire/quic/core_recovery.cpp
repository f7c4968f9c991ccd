// Loss recovery: what was acknowledged, what was lost and goes again, and the probe timer.
#include "core/wire/quic/core.h"

namespace kestrune::quic {
namespace {

// Stands in until a round trip has been measured; it makes the first probe time-out 3 * 333 = 999
// ms.
constexpr Duration kInitialRtt = std::chrono::milliseconds(333);
constexpr Duration kGranularity = std::chrono::milliseconds(1);
constexpr uint64_t kPacketThreshold = 3;
// Probes of one size lost in a row before the path is taken not to carry it: a path loses packets
// of every size now and then, and one lost probe says nothing of its size.
constexpr int kMaxMtuProbes = 3;

}  // namespace

// Records the packet for OnAck and DetectLosses. Ack-eliciting packets are marked in flight here;
// any other counts only if the caller marked it.
void Core::OnPacketSent(Level level, uint64_t pn, SentPacket&& packet) {
  Space& space = spaces_[level];
  stats_.packets_sent++;
  stats_.bytes_sent += packet.size;
  if (packet.ack_eliciting) {
    packet.in_flight = true;
    space.last_eliciting_sent = packet.time;
    space.eliciting_in_flight++;
    // Keeps the first such time since something was received; ProcessDatagram clears it.
    if (last_eliciting_sent_after_receive_ == TimePoint{}) {
      last_eliciting_sent_after_receive_ = packet.time;
    }
  }
  if (level == kApplicationLevel) {
    if (packet.in_flight) app_bytes_in_flight_ += packet.size;
    // The bytes in flight already include this packet. The call has to precede the emplace, which
    // moves the packet away.
    controller_->OnPacketSent(packet.time, static_cast<ByteCount>(app_bytes_in_flight_),
                              static_cast<PacketNumber>(pn), packet.size, packet.ack_eliciting);
    packets_under_key_++;
  }
  space.sent.emplace(pn, std::move(packet));
}

// Takes acknowledged packets out of sent, updates the round trip, looks for losses and then
// informs the controller. The order matters: loss detection needs the new largest_acked and round
// trip.
Status Core::OnAck(Level level, const AckFrame& ack, TimePoint now) {
  Space& space = spaces_[level];
  if (ack.largest() >= space.next_pn) {
    return Violation(TransportCode::kProtocolViolation, "acknowledging a packet never sent");
  }
  const uint64_t prior_in_flight = app_bytes_in_flight_;
  std::vector<AckedPacket>& acked = acked_;
  acked.clear();
  bool largest_newly_acked = false;
  bool any_eliciting = false;
  TimePoint largest_sent_time{};
  for (const AckRange& range : ack.ranges) {
    // Walks the packets still recorded, not the numbers in the range, so a wide range costs little
    // and a packet acknowledged before is not counted again.
    auto it = space.sent.lower_bound(range.smallest);
    while (it != space.sent.end() && it->first <= range.largest) {
      SentPacket& packet = it->second;
      if (it->first == ack.largest()) {
        largest_newly_acked = true;
        largest_sent_time = packet.time;
      }
      any_eliciting = any_eliciting || packet.ack_eliciting;
      if (packet.in_flight) {
        if (packet.ack_eliciting) space.eliciting_in_flight--;
        if (level == kApplicationLevel) app_bytes_in_flight_ -= packet.size;
      }
      // The arrival of a probe proves that the path carries its size, so normal packets may grow
      // to it. The loss count starts afresh for the next size.
      if (packet.mtu_probe) {
        path_mtu_ = std::max<size_t>(path_mtu_, packet.size);
        stats_.path_mtu = path_mtu_;
        mtu_probe_size_ = 0;
        mtu_probes_lost_ = 0;
        controller_->SetMaxDatagramSize(static_cast<ByteCount>(path_mtu_));
      }
      if (level == kApplicationLevel) {
        if (it->first >= write_phase_first_pn_) key_update_acked_ = true;
        if (packet.in_flight) {
          acked.push_back({static_cast<PacketNumber>(it->first), packet.size, {}});
        }
      }
      for (const SentFrame& frame : packet.frames) OnFrameAcked(level, frame);
      it = space.sent.erase(it);
    }
  }
  if (largest_newly_acked) {
    space.largest_acked = std::max(space.largest_acked, static_cast<int64_t>(ack.largest()));
    // A round trip is measured only if the largest number is newly acknowledged and at least one
    // new packet was ack-eliciting; otherwise the peer may have held its answer back for any
    // length of time.
    if (any_eliciting) {
      Duration delay{};
      if (level == kApplicationLevel && peer_params_) {
        delay = AckDelay(ack.ack_delay, peer_params_->ack_delay_exponent);
        // The peer's stated delay is capped at its promised maximum only after confirmation, as
        // before that it may have had to wait for keys.
        if (handshake_confirmed_) {
          delay =
              std::min<Duration>(delay, std::chrono::milliseconds(peer_params_->max_ack_delay_ms));
        }
      }
      rtt_.Update(now - largest_sent_time, delay);
      stats_.latest_rtt = rtt_.latest();
      stats_.smoothed_rtt = rtt_.smoothed();
      stats_.min_rtt = rtt_.min();
      if (level == kApplicationLevel) controller_->MaybeExitSlowStart();
    }
  }
  if (acked.empty() && !largest_newly_acked) return {};
  std::vector<LostPacket>& lost = lost_;
  lost.clear();
  DetectLosses(level, now, lost);
  if (level == kApplicationLevel) {
    for (const LostPacket& packet : lost) {
      controller_->OnCongestionEvent(packet.number, packet.bytes,
                                     static_cast<ByteCount>(prior_in_flight));
    }
    // Puts the packets into ascending order for the controller, whatever the order of the ranges
    // in the frame.
    std::sort(acked.begin(), acked.end(),
              [](const AckedPacket& a, const AckedPacket& b) { return a.number < b.number; });
    for (const AckedPacket& packet : acked) {
      controller_->OnPacketAcked(packet.number, packet.bytes,
                                 static_cast<ByteCount>(prior_in_flight), now);
    }
    controller_->OnCongestionEventEx(static_cast<ByteCount>(prior_in_flight), now, acked, lost);
  }
  // A client that has not heard that its address is valid keeps probing the server.
  if (!(is_client() && !handshake_confirmed_ && level == kInitialLevel)) pto_count_ = 0;
  return {};
}

// A packet below the largest acknowledged one is lost if it is three numbers behind or old enough.
// With 10 acknowledged, 7 and below are lost at once, while 8 and 9 wait for the time limit. The
// earliest such limit goes into loss_time.
void Core::DetectLosses(Level level, TimePoint now, std::vector<LostPacket>& lost) {
  Space& space = spaces_[level];
  space.loss_time = {};
  if (space.largest_acked < 0) return;
  const Duration rtt = rtt_.has_sample() ? std::max(rtt_.latest(), rtt_.smoothed()) : kInitialRtt;
  // Nine eighths of the larger round trip: 80 ms latest and 100 ms smoothed give 112.5 ms. The
  // floor keeps very short round trips from calling packets lost within less than the timer's
  // grain.
  const Duration loss_delay = std::max<Duration>(rtt * 9 / 8, kGranularity);
  const auto largest = static_cast<uint64_t>(space.largest_acked);
  for (auto it = space.sent.begin(); it != space.sent.end() && it->first < largest;) {
    SentPacket& packet = it->second;
    if (largest - it->first >= kPacketThreshold || packet.time + loss_delay <= now) {
      // A lost size probe says something of the path's size and nothing of congestion, so the
      // controller does not hear of it.
      if (level == kApplicationLevel && packet.in_flight && !packet.mtu_probe) {
        lost.push_back({static_cast<PacketNumber>(it->first), packet.size});
      }
      OnPacketLost(level, it->first, packet);
      it = space.sent.erase(it);
    } else {
      const TimePoint when = packet.time + loss_delay;
      if (space.loss_time == TimePoint{} || when < space.loss_time) space.loss_time = when;
      ++it;
    }
  }
}

// Settles the counters and queues the contents again, but leaves the packet in sent: the caller
// erases it afterwards.
void Core::OnPacketLost(Level level, uint64_t /*pn*/, SentPacket& packet) {
  Space& space = spaces_[level];
  if (packet.mtu_probe) {
    // The next probe tries the same size again; a size lost often enough is past the path's.
    mtu_probe_size_ = 0;
    if (++mtu_probes_lost_ >= kMaxMtuProbes) mtu_search_done_ = true;
  } else {
    stats_.packets_lost++;
  }
  if (packet.in_flight) {
    if (packet.ack_eliciting) space.eliciting_in_flight--;
    if (level == kApplicationLevel) app_bytes_in_flight_ -= packet.size;
  }
  for (const SentFrame& frame : packet.frames) OnFrameLost(level, frame);
}

void Core::OnFrameAcked(Level level, const SentFrame& frame) {
  switch (frame.kind) {
    case SentFrame::kCrypto:
      spaces_[level].crypto.out_acked.Add(frame.offset, frame.offset + frame.length);
      break;
    case SentFrame::kStream: {
      StreamState* stream = FindStream(static_cast<StreamId>(frame.id));
      // The stream may have been forgotten since the packet was sent.
      if (stream == nullptr) break;
      if (frame.fin) stream->fin_acked = true;
      // What is acknowledged in order, as nearly all of it is, moves the base without being kept:
      // all that is kept lies above the base.
      const uint64_t end = frame.offset + frame.length;
      uint64_t base = stream->send_base;
      // With the base at 1000 and 1500 to 2000 already kept, an acknowledgement of 1000 to 1500
      // takes the base to 2000 in one step. One that starts above the base is only noted, because
      // the buffer can be freed from its front alone.
      if (frame.offset <= base) {
        base = stream->send_acked.ContiguousEnd(std::max(base, end));
      } else {
        stream->send_acked.Add(frame.offset, end);
      }
      if (base > stream->send_base) {
        // A stream with nothing unacknowledged holds no storage while it waits for more.
        stream->send_buffer.Advance(base - stream->send_base);
        stream->send_base = base;
        stream->send_acked.RemoveBelow(base);
        // Data declared lost too early may be acknowledged after all; below the base it must not
        // be sent again, as its bytes have left the buffer.
        stream->send_lost.RemoveBelow(base);
      }
      MaybeForgetStream(*stream);
      break;
    }
    case SentFrame::kResetStream:
      if (StreamState* stream = FindStream(static_cast<StreamId>(frame.id))) {
        stream->reset_acked = true;
        MaybeForgetStream(*stream);
      }
      break;
    default:
      break;
  }
}

// Queues what a lost packet carried, not the packet itself. Limits are marked as pending by a
// flag, without the old value.
void Core::OnFrameLost(Level level, const SentFrame& frame) {
  switch (frame.kind) {
    case SentFrame::kCrypto:
      spaces_[level].crypto.out_lost.Add(frame.offset, frame.offset + frame.length);
      break;
    case SentFrame::kStream: {
      StreamState* stream = FindStream(static_cast<StreamId>(frame.id));
      // After a reset the stream's data is of no more use to the peer, so it is not repeated.
      if (stream == nullptr || stream->reset_code) break;
      // Cuts off what has been acknowledged by way of another packet: with the base at 1200, a
      // lost frame of 1000 to 1500 leaves 1200 to 1500.
      const uint64_t start = std::max(frame.offset, stream->send_base);
      if (frame.offset + frame.length > start) {
        stream->send_lost.Add(start, frame.offset + frame.length);
      }
      if (frame.fin && !stream->fin_acked) stream->fin_sent = false;
      Queue(*stream);
      break;
    }
    case SentFrame::kMaxData:
      max_data_pending_ = true;
      break;
    case SentFrame::kMaxStreamData:
      if (StreamState* stream = FindStream(static_cast<StreamId>(frame.id))) {
        stream->max_stream_data_pending = true;
        stream_windows_pending_ = true;
        Queue(*stream);
      }
      break;
    case SentFrame::kMaxStreamsBidi:
      max_streams_pending_[0] = true;
      break;
    case SentFrame::kMaxStreamsUni:
      max_streams_pending_[1] = true;
      break;
    case SentFrame::kResetStream:
      if (StreamState* stream = FindStream(static_cast<StreamId>(frame.id))) {
        stream->reset_pending = true;
        Queue(*stream);
      }
      break;
    case SentFrame::kStopSending:
      if (StreamState* stream = FindStream(static_cast<StreamId>(frame.id))) {
        // Once the stream's final size is known, asking the peer to stop has no purpose.
        if (!stream->final_size) {
          stream->stop_sending_pending = true;
          Queue(*stream);
        }
      }
      break;
    case SentFrame::kHandshakeDone:
      handshake_done_pending_ = true;
      break;
    case SentFrame::kNewConnectionId:
      for (LocalConnectionId& id : local_ids_) {
        // If the id has been retired in the meantime, none matches and nothing is announced again.
        if (id.sequence == frame.id) id.announced = false;
      }
      break;
    case SentFrame::kRetireConnectionId:
      retire_pending_.push_back(frame.id);
      break;
    // An old acknowledgement is not repeated; later ones are built from the received ranges.
    case SentFrame::kAck:
      break;
  }
}

// With 100 ms smoothed and 10 ms mean deviation this gives 140 ms. Leave out the peer's delay for
// levels where it acknowledges at once.
Duration Core::Pto(bool with_max_ack_delay) const {
  Duration pto = rtt_.has_sample()
                     ? rtt_.smoothed() + std::max<Duration>(4 * rtt_.mean_deviation(), kGranularity)
                     : kInitialRtt * 3;
  if (with_max_ack_delay && peer_params_) {
    pto += std::chrono::milliseconds(peer_params_->max_ack_delay_ms);
  }
  return pto;
}

// A new path may be far slower than the one measured so far: it is given up on only after three
// time-outs of a path with no measured round trip.
Duration Core::PathCheckPeriod() const { return std::max(Pto(false), kInitialRtt * 3); }

TimePoint Core::LossDeadline(Level& level) const {
  TimePoint earliest{};
  for (size_t i = 0; i < kLevels; ++i) {
    const TimePoint when = spaces_[i].loss_time;
    // The default time means that no loss is pending. In that case level is left untouched, so the
    // caller must look at the returned time first.
    if (when != TimePoint{} && (earliest == TimePoint{} || when < earliest)) {
      earliest = when;
      level = static_cast<Level>(i);
    }
  }
  return earliest;
}

TimePoint Core::PtoDeadline(Level& level) const {
  // Doubles with each time-out in a row: 140 ms becomes 1120 ms at a count of 3. The exponent
  // stops at 16, which keeps the shift and the product in bounds.
  const Duration backoff =
      std::chrono::duration_cast<Duration>(Pto(false) * (int64_t{1} << std::min(pto_count_, 16)));
  bool any = false;
  for (size_t i = 0; i < kLevels; ++i) any = any || spaces_[i].eliciting_in_flight > 0;
  if (!any) {
    if (is_client() && !handshake_confirmed_ && !finished_) {
      // Keeps the server, which may be held by the amplification limit, hearing from us.
      level = spaces_[kHandshakeLevel].write ? kHandshakeLevel : kInitialLevel;
      const TimePoint last = std::max(spaces_[kInitialLevel].last_eliciting_sent,
                                      spaces_[kHandshakeLevel].last_eliciting_sent);
      if (last == TimePoint{}) return kNoDeadline;
      return last + backoff;
    }
    return kNoDeadline;
  }
  TimePoint earliest = kNoDeadline;
  for (size_t i = 0; i < kLevels; ++i) {
    const Space& space = spaces_[i];
    if (space.eliciting_in_flight == 0 || space.discarded) continue;
    Duration timeout = backoff;
    if (i == kApplicationLevel) {
      // Before confirmation the peer may lack the keys to read or acknowledge these packets, so
      // they do not set the timer.
      if (!handshake_confirmed_) continue;
      if (peer_params_) {
        // The peer's acknowledgement delay is backed off too: 25 ms at a count of 2 adds 100 ms.
        timeout += std::chrono::duration_cast<Duration>(
            std::chrono::milliseconds(peer_params_->max_ack_delay_ms) *
            (int64_t{1} << std::min(pto_count_, 16)));
      }
    }
    const TimePoint when = space.last_eliciting_sent + timeout;
    if (when < earliest) {
      earliest = when;
      level = static_cast<Level>(i);
    }
  }
  return earliest;
}

// Drops the level for good, and a second call does nothing. Unacknowledged packets vanish without
// OnFrameLost, since nothing can be sent at this level any more. The count of eliciting packets
// and both deadlines have to go as well, or the timers would keep firing for a level without keys.
void Core::DiscardLevel(Level level) {
  Space& space = spaces_[level];
  if (space.discarded) return;
  space.discarded = true;
  space.read.reset();
  space.write.reset();
  space.sent.clear();
  space.eliciting_in_flight = 0;
  space.loss_time = {};
  space.ack_pending = false;
  space.ack_deadline = kNoDeadline;
  space.crypto = {};
  pto_count_ = 0;
}

}  // namespace kestrune::quic
