// Delivery-rate samples for the older BBR sender: per packet sent, the counters at that moment; per
// packet acknowledged, the smaller of the send and acknowledgement rates over the same stretch.
#pragma once

#include <unordered_map>

#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion {

using quic::Bandwidth;
using quic::ByteCount;
using quic::PacketNumber;

struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  int64_t rtt = INT64_MAX;
  SendTimeState state_at_send;
};

class BandwidthSampler {
 public:
  void OnPacketSent(int64_t sent_time, PacketNumber number, ByteCount bytes,
                    ByteCount bytes_in_flight, bool retransmittable);
  BandwidthSample OnPacketAcked(int64_t ack_time, PacketNumber number);
  void OnPacketLost(PacketNumber number);
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }

  ByteCount total_bytes_acked() const { return total_bytes_acked_; }
  ByteCount total_bytes_lost() const { return total_bytes_lost_; }
  bool is_app_limited() const { return is_app_limited_; }
  size_t tracked() const { return packets_.size(); }

 private:
  struct SentPacket {
    int64_t sent_time = 0;
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    int64_t last_acked_packet_sent_time = 0;
    int64_t last_acked_packet_ack_time = 0;
    SendTimeState state;
  };

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  int64_t last_acked_packet_sent_time_ = 0;
  int64_t last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = 0;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = 0;
  std::unordered_map<PacketNumber, SentPacket> packets_;
};

}  // namespace kestrune::tuic::congestion
