#include "core/Corvane/transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>

namespace kestrune::tuic::congestion_v2 {

namespace {

// The bytes that `bandwidth` (bits per second) delivers in `nanos`.
ByteCount BytesAt(Bandwidth bandwidth, int64_t nanos) {
  const int64_t bits = bandwidth > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bandwidth);
  return quic::MulDivSaturated(bits, nanos, 8'000'000'000);
}

}  // namespace

ByteCount MaxAckHeightTracker::Update(Bandwidth estimate, bool is_new_max, RoundCount round,
                                      int64_t ack_time, ByteCount bytes_acked) {
  if (reduce_extra_acked_on_bandwidth_increase && is_new_max) {
    const auto taken = filter_.estimates();
    filter_.Clear();
    for (const auto& [event, time] : taken) {
      const ByteCount expected = BytesAt(estimate, event.time_delta);
      if (event.bytes_acked > expected) {
        ExtraAckedEvent reduced = event;
        reduced.extra_acked = event.bytes_acked - expected;
        filter_.Update(reduced, event.round);
      }
    }
  }
  if (epoch_start_ == 0) {
    epoch_bytes_ = bytes_acked;
    epoch_start_ = ack_time;
    return 0;
  }
  const ByteCount expected = BytesAt(estimate, ack_time - epoch_start_);
  if (epoch_bytes_ <= static_cast<ByteCount>(static_cast<double>(expected) * threshold)) {
    epoch_bytes_ = bytes_acked;
    epoch_start_ = ack_time;
    return 0;
  }
  epoch_bytes_ += bytes_acked;
  const ByteCount extra = epoch_bytes_ - expected;
  filter_.Update({extra, epoch_bytes_, ack_time - epoch_start_, 0}, round);
  return extra;
}

void BandwidthSampler::RecentAckPoints::Update(int64_t time, ByteCount total) {
  if (time < points[1].ack_time) {
    points[1].ack_time = time;
  } else if (time > points[1].ack_time) {
    points[0] = points[1];
    points[1].ack_time = time;
  }
  points[1].total_bytes_acked = total;
}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimate_avoidance_) return;
  overestimate_avoidance_ = true;
  tracker_.threshold = 2.0;
}

void BandwidthSampler::OnPacketSent(int64_t sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool retransmittable) {
  last_sent_packet_ = number;
  if (!retransmittable) return;
  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    // Idle until now: the next stretch of acknowledgements starts here.
    last_acked_packet_ack_time_ = sent_time;
    if (overestimate_avoidance_) {
      recent_ack_points_.Clear();
      recent_ack_points_.Update(sent_time, total_bytes_acked_);
      a0_candidates_.clear();
      a0_candidates_.push_back(recent_ack_points_.points[1]);
    }
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  packets_.Emplace(
      number, SentPacket{sent_time, bytes, total_bytes_sent_at_last_acked_packet_,
                         last_acked_packet_sent_time_, last_acked_packet_ack_time_,
                         SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                       total_bytes_lost_, bytes_in_flight + bytes}});
}

BandwidthSampler::PacketSample BandwidthSampler::OnPacketAcknowledged(int64_t ack_time,
                                                                      PacketNumber number) {
  last_acked_packet_ = number;
  const SentPacket* found = packets_.Find(number);
  if (found == nullptr) return {};
  const SentPacket sent = *found;
  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.send_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  if (overestimate_avoidance_) recent_ack_points_.Update(ack_time, total_bytes_acked_);
  if (is_app_limited_ &&
      (end_of_app_limited_phase_ == quic::kNoPacket || number > end_of_app_limited_phase_)) {
    is_app_limited_ = false;
  }
  if (sent.last_acked_packet_sent_time == 0) return {};

  Bandwidth send_rate = quic::kInfiniteBandwidth;
  if (sent.sent_time > sent.last_acked_packet_sent_time) {
    send_rate = quic::BandwidthFromDelta(
        sent.send_state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet,
        sent.sent_time - sent.last_acked_packet_sent_time);
  }
  AckPoint a0{sent.last_acked_packet_ack_time, sent.send_state.total_bytes_acked};
  if (overestimate_avoidance_) {
    if (auto chosen = ChooseA0Point(sent.send_state.total_bytes_acked)) a0 = *chosen;
  }
  if (ack_time <= a0.ack_time) return {};
  const Bandwidth ack_rate =
      quic::BandwidthFromDelta(total_bytes_acked_ - a0.total_bytes_acked, ack_time - a0.ack_time);
  return {std::min(send_rate, ack_rate), ack_time - sent.sent_time, sent.send_state};
}

std::optional<BandwidthSampler::AckPoint> BandwidthSampler::ChooseA0Point(
    ByteCount total_bytes_acked) {
  if (a0_candidates_.empty()) return std::nullopt;
  if (a0_candidates_.size() == 1) return a0_candidates_.front();
  for (size_t i = 1; i < a0_candidates_.size(); ++i) {
    if (a0_candidates_.at(i).total_bytes_acked > total_bytes_acked) {
      for (size_t dropped = 0; dropped + 1 < i; ++dropped) a0_candidates_.pop_front();
      return a0_candidates_.front();
    }
  }
  const AckPoint last = a0_candidates_.back();
  while (a0_candidates_.size() > 1) a0_candidates_.pop_front();
  return last;
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytes) {
  total_bytes_lost_ += bytes;
  if (const SentPacket* sent = packets_.Find(number)) return sent->send_state;
  return {};
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(int64_t ack_time,
                                                          std::span<const quic::AckedPacket> acked,
                                                          std::span<const quic::LostPacket> lost,
                                                          Bandwidth max_bandwidth,
                                                          Bandwidth upper_bound, RoundCount round) {
  CongestionEventSample event;
  SendTimeState lost_state;
  for (const quic::LostPacket& packet : lost) {
    const SendTimeState state = OnPacketLost(packet.number, packet.bytes);
    if (state.is_valid) lost_state = state;
  }
  if (acked.empty()) {
    event.last_packet_send_state = lost_state;
    return event;
  }
  SendTimeState acked_state;
  for (const quic::AckedPacket& packet : acked) {
    const PacketSample sample = OnPacketAcknowledged(ack_time, packet.number);
    if (!sample.send_state.is_valid) continue;
    acked_state = sample.send_state;
    if (sample.rtt != 0 && sample.rtt < event.sample_rtt) event.sample_rtt = sample.rtt;
    if (sample.bandwidth > event.sample_max_bandwidth) {
      event.sample_max_bandwidth = sample.bandwidth;
      event.sample_is_app_limited = sample.send_state.is_app_limited;
    }
  }
  if (!lost_state.is_valid) {
    event.last_packet_send_state = acked_state;
  } else if (!acked_state.is_valid) {
    event.last_packet_send_state = lost_state;
  } else {
    event.last_packet_send_state =
        lost.empty() || acked.back().number >= lost.back().number ? acked_state : lost_state;
  }
  const bool is_new_max = event.sample_max_bandwidth > max_bandwidth;
  const Bandwidth estimate =
      std::min(std::max(max_bandwidth, event.sample_max_bandwidth), upper_bound);
  event.extra_acked = OnAckEventEnd(estimate, is_new_max, round);
  return event;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth estimate, bool is_new_max, RoundCount round) {
  const ByteCount newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  const ByteCount extra =
      tracker_.Update(estimate, is_new_max, round, last_acked_packet_ack_time_, newly_acked);
  if (overestimate_avoidance_ && extra == 0) {
    a0_candidates_.push_back(recent_ack_points_.less_recent());
  }
  return extra;
}

}  // namespace kestrune::tuic::congestion_v2
