// The TrustTunnel protocol's vocabulary: every stream is one HTTP CONNECT request whose authority
// names either a TCP destination or one of the special targets below, authorised by a basic
// Proxy-Authorization header. UDP and ICMP streams carry frames of their own, laid end to end,
// whose addresses travel in 16-byte fields.
#pragma once

#include <optional>
#include <string>

#include "base/address.h"
#include "core/runtime/stream.h"

namespace kestrune::trusttunnel {

inline constexpr std::string_view kUdpTarget = "_udp2";
inline constexpr std::string_view kIcmpTarget = "_icmp";
inline constexpr std::string_view kCheckTarget = "_check";

inline constexpr ErrorCode kErrOnlyIp{"only support IP"};
// A frame whose length is too short for its fixed part: the stream is then out of step.
inline constexpr ErrorCode kErrUdpLength{"invalid udp length"};

// "<system> <engine>/<version>" for TCP streams, "<system> _udp2" and "<system> _icmp" for the
// others, and "<system>" alone for the health probe.
std::string UserAgentFor(std::string_view target);

// IPv4 as 12 zero bytes and its own 4; anything else as its 16 bytes.
std::array<uint8_t, 16> AddressField(const IpAddr& address);
// All zero but the last 4, which are not 0.0.0.1, reads as IPv4; the rest as IPv6.
IpAddr ParseAddressField(ByteView field);

// A stream's UDP frames, as datagrams. The client's name their destination and get the source of
// each reply; the server's the other way round. One task reads and one writes at a time.
PacketStreamPtr NewClientPacketConn(StreamPtr stream);
PacketStreamPtr NewServerPacketConn(StreamPtr stream);
// The largest datagram that the server takes from a client stream.
inline constexpr size_t kMaxDatagram = 16384;

struct PingRequest {
  uint16_t identifier = 0;
  IpAddr destination;
  uint16_t sequence = 0;
  uint8_t ttl = 0;
  uint16_t data_size = 0;

  bool operator==(const PingRequest&) const = default;
};
struct PingReply {
  uint16_t identifier = 0;
  IpAddr source;
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t sequence = 0;

  bool operator==(const PingReply&) const = default;
};

// The frames of an ICMP stream, over the stream that carries them.
class IcmpConn {
 public:
  explicit IcmpConn(StreamPtr stream) : stream_(std::move(stream)) {}

  Status WritePing(const PingRequest& request);
  Result<PingReply> ReadPing();
  Result<PingRequest> ReadPingRequest();
  Status WritePingResponse(const PingReply& reply);

  Stream& stream() { return *stream_; }
  void Close() { stream_->Close(); }

 private:
  const StreamPtr stream_;
};
using IcmpConnPtr = std::shared_ptr<IcmpConn>;

}  // namespace kestrune::trusttunnel
