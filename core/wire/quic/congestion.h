// The congestion controller of one connection: it governs how much may be in flight and when the
// next packet may leave. The transport owns one per connection and may replace it at any time, as
// often as it likes; the new one starts from its own initial state.
//
// The transport keeps these promises to a controller:
// - It calls it only from the connection's own loop, one call at a time; a controller takes no
// locks.
// - It hands it packets of the application packet-number space only (0-RTT and 1-RTT); Initial and
//   Handshake packets are never shown to it.
// - Acknowledgements and losses of packets sent before the controller was installed are still
//   delivered to it, so it must accept packet numbers that it never saw sent.
// - On installation it calls SetRttStats once and then SetMaxDatagramSize with the connection's
//   current datagram size, which may be larger or smaller than the one the controller was built
//   for.
//
// Per packet and per acknowledgement frame the calls come in this order:
// 1. Before sending: CanSend, HasPacingBudget and TimeUntilSend, as often as the sender asks.
// 2. OnPacketSent after every packet; the bytes in flight already count it when it counts at all.
// 3. For each acknowledgement frame that acknowledges new packets: MaybeExitSlowStart after an RTT
//    sample; OnCongestionEvent for each newly lost packet; OnPacketAcked for each newly
//    acknowledged packet; then OnCongestionEventEx once with both lists. "Prior in flight" is the
//    count before the frame was processed.
// 4. OnRetransmissionTimeout when the probe timer fires.
// A controller does its work in whichever of the per-packet or per-frame calls suits it and ignores
// the others.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/clock.h"
#include "core/wire/quic/rtt_stats.h"

namespace kestrune::quic {

using ByteCount = int64_t;
using PacketNumber = int64_t;
inline constexpr PacketNumber kNoPacket = -1;

// Bits per second; all ones is infinite.
using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = ~Bandwidth{0};

// Nanoseconds of the monotonic clock, the zero time being 0: the unit of the controllers'
// arithmetic.
inline int64_t ToNanos(TimePoint time) { return time.time_since_epoch().count(); }
inline TimePoint FromNanos(int64_t nanos) { return TimePoint(Duration(nanos)); }

// a × b / c, truncated, held within the signed 64-bit range instead of wrapping. `c` must not be 0.
inline int64_t MulDivSaturated(int64_t a, int64_t b, int64_t c) {
  const __int128 result = static_cast<__int128>(a) * b / c;
  if (result > INT64_MAX) return INT64_MAX;
  if (result < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(result);
}

// The rate of `bytes` over `nanos` (which must be positive), bytes·10^9 / nanos × 8.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, int64_t nanos) {
  const unsigned __int128 per_second =
      static_cast<unsigned __int128>(static_cast<uint64_t>(bytes)) * 1'000'000'000u /
      static_cast<uint64_t>(nanos);
  const unsigned __int128 bits = per_second * 8;
  return bits >= kInfiniteBandwidth ? kInfiniteBandwidth - 1 : static_cast<Bandwidth>(bits);
}

struct AckedPacket {
  PacketNumber number = kNoPacket;
  ByteCount bytes = 0;
  TimePoint receive_time{};  // not known to the sender: always the zero time
};

struct LostPacket {
  PacketNumber number = kNoPacket;
  ByteCount bytes = 0;
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // The statistics live as long as the connection, longer than any controller installed on it.
  virtual void SetRttStats(const RttStats* stats) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;

  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual bool HasPacingBudget(TimePoint now) = 0;
  // When the next packet may leave; the zero time means at once.
  virtual TimePoint TimeUntilSend(ByteCount bytes_in_flight) = 0;

  virtual void OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number,
                            ByteCount bytes, bool retransmittable) = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount bytes, ByteCount prior_in_flight,
                             TimePoint event_time) = 0;
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                                 ByteCount prior_in_flight) = 0;
  // `acked` is in ascending order: its last entry is the largest packet acknowledged.
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time,
                                   std::span<const AckedPacket> acked,
                                   std::span<const LostPacket> lost) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;

  virtual ByteCount GetCongestionWindow() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
};

// A controller that does all its work once per acknowledgement frame, in OnCongestionEventEx, and
// has nothing to do per packet or when the probe timer fires.
class FrameDrivenController : public CongestionController {
 public:
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnRetransmissionTimeout(bool) override {}
};

using CongestionControllerPtr = std::unique_ptr<CongestionController>;

}  // namespace kestrune::quic
