#include "core/Corvane/transport/tuic/congestion/bandwidth_sampler.h"

#include <algorithm>

namespace kestrune::tuic::congestion {

void BandwidthSampler::OnPacketSent(int64_t sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool retransmittable) {
  last_sent_packet_ = number;
  if (!retransmittable) return;
  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  packets_.try_emplace(number, SentPacket{sent_time, bytes, total_bytes_sent_at_last_acked_packet_,
                                          last_acked_packet_sent_time_, last_acked_packet_ack_time_,
                                          SendTimeState{true, is_app_limited_, total_bytes_sent_,
                                                        total_bytes_acked_, total_bytes_lost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(int64_t ack_time, PacketNumber number) {
  const auto found = packets_.find(number);
  if (found == packets_.end()) return {};
  const SentPacket sent = found->second;
  packets_.erase(found);
  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  if (is_app_limited_ && number > end_of_app_limited_phase_) is_app_limited_ = false;
  if (sent.last_acked_packet_sent_time == 0) return {};

  Bandwidth send_rate = quic::kInfiniteBandwidth;
  if (sent.sent_time > sent.last_acked_packet_sent_time) {
    send_rate = quic::BandwidthFromDelta(
        sent.state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet,
        sent.sent_time - sent.last_acked_packet_sent_time);
  }
  if (ack_time <= sent.last_acked_packet_ack_time) return {};
  const Bandwidth ack_rate =
      quic::BandwidthFromDelta(total_bytes_acked_ - sent.state.total_bytes_acked,
                               ack_time - sent.last_acked_packet_ack_time);
  return {std::min(send_rate, ack_rate), ack_time - sent.sent_time, sent.state};
}

void BandwidthSampler::OnPacketLost(PacketNumber number) {
  const auto found = packets_.find(number);
  if (found == packets_.end()) return;
  total_bytes_lost_ += found->second.size;
  packets_.erase(found);
}

}  // namespace kestrune::tuic::congestion
