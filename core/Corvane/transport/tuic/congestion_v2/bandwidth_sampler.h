// Delivery-rate samples for the BBR sender: the connection's counters when each packet left, turned
// into a rate and an RTT when it is acknowledged, and the acknowledgement aggregation beyond what
// the estimated rate explains.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/Corvane/transport/tuic/congestion_v2/packet_number_queue.h"
#include "core/Corvane/transport/tuic/congestion_v2/ring_buffer.h"
#include "core/Corvane/transport/tuic/congestion_v2/windowed_filter.h"
#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion_v2 {

using quic::Bandwidth;
using quic::ByteCount;
using quic::PacketNumber;
using RoundCount = uint64_t;

inline constexpr int64_t kNoRtt = INT64_MAX;

struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
  ByteCount bytes_in_flight = 0;  // including the packet itself
};

struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;
  int64_t time_delta = 0;
  RoundCount round = 0;
};

struct CompareExtraAcked {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return CompareValues<ByteCount>()(a.extra_acked, b.extra_acked);
  }
};

using ExtraAckedFilter = WindowedFilter<ExtraAckedEvent, RoundCount, CompareExtraAcked>;

struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  int64_t sample_rtt = kNoRtt;
  SendTimeState last_packet_send_state;
  ByteCount extra_acked = 0;
};

class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(RoundCount window) : filter_(window) {}

  ByteCount Update(Bandwidth estimate, bool is_new_max, RoundCount round, int64_t ack_time,
                   ByteCount bytes_acked);
  ByteCount max_ack_height() const { return filter_.best().extra_acked; }
  ExtraAckedFilter& filter() { return filter_; }

  double threshold = 1.0;
  bool reduce_extra_acked_on_bandwidth_increase = false;

 private:
  ExtraAckedFilter filter_;
  int64_t epoch_start_ = 0;
  ByteCount epoch_bytes_ = 0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(RoundCount ack_height_window) : tracker_(ack_height_window) {}

  void OnPacketSent(int64_t sent_time, PacketNumber number, ByteCount bytes,
                    ByteCount bytes_in_flight, bool retransmittable);
  CongestionEventSample OnCongestionEvent(int64_t ack_time,
                                          std::span<const quic::AckedPacket> acked,
                                          std::span<const quic::LostPacket> lost,
                                          Bandwidth max_bandwidth, Bandwidth upper_bound,
                                          RoundCount round);
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }
  void RemoveObsoletePackets(PacketNumber below) { packets_.RemoveUpTo(below); }
  void EnableOverestimateAvoidance();

  ByteCount max_ack_height() const { return tracker_.max_ack_height(); }
  MaxAckHeightTracker& tracker() { return tracker_; }
  ByteCount total_bytes_acked() const { return total_bytes_acked_; }
  ByteCount total_bytes_lost() const { return total_bytes_lost_; }
  ByteCount total_bytes_sent() const { return total_bytes_sent_; }
  bool is_app_limited() const { return is_app_limited_; }
  PacketNumber end_of_app_limited_phase() const { return end_of_app_limited_phase_; }
  bool overestimate_avoidance() const { return overestimate_avoidance_; }
  // Packets still tracked.
  size_t tracked() const { return packets_.present(); }

 private:
  struct AckPoint {
    int64_t ack_time = 0;
    ByteCount total_bytes_acked = 0;
  };
  // The two latest acknowledgement points, the less recent first.
  struct RecentAckPoints {
    AckPoint points[2];
    void Update(int64_t time, ByteCount total);
    void Clear() { points[0] = points[1] = {}; }
    AckPoint less_recent() const {
      return points[0].total_bytes_acked != 0 ? points[0] : points[1];
    }
  };
  struct SentPacket {
    int64_t sent_time = 0;
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    int64_t last_acked_packet_sent_time = 0;
    int64_t last_acked_packet_ack_time = 0;
    SendTimeState send_state;
  };
  struct PacketSample {
    Bandwidth bandwidth = 0;
    int64_t rtt = 0;
    SendTimeState send_state;
  };

  PacketSample OnPacketAcknowledged(int64_t ack_time, PacketNumber number);
  SendTimeState OnPacketLost(PacketNumber number, ByteCount bytes);
  std::optional<AckPoint> ChooseA0Point(ByteCount total_bytes_acked);
  ByteCount OnAckEventEnd(Bandwidth estimate, bool is_new_max, RoundCount round);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  int64_t last_acked_packet_sent_time_ = 0;
  int64_t last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = quic::kNoPacket;
  PacketNumber last_acked_packet_ = quic::kNoPacket;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = quic::kNoPacket;
  PacketNumberQueue<SentPacket> packets_{256};
  RecentAckPoints recent_ack_points_;
  RingBuffer<AckPoint> a0_candidates_{256};
  MaxAckHeightTracker tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
  bool overestimate_avoidance_ = false;
};

}  // namespace kestrune::tuic::congestion_v2
