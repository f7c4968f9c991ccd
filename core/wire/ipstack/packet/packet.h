// The headers of IPv4 and IPv6 packets and of the TCP, UDP and ICMP echo messages in them: reading
// them, moving a packet to other addresses with its checksums kept right, and making small packets.
// Plain functions over bytes; nothing here owns a packet.
#pragma once

#include "base/address.h"
#include "base/bytes.h"

namespace kestrune::ipstack {

inline constexpr uint8_t kProtocolIcmp = 1;
inline constexpr uint8_t kProtocolTcp = 6;
inline constexpr uint8_t kProtocolUdp = 17;
inline constexpr uint8_t kProtocolIcmp6 = 58;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

struct PacketInfo {
  bool ipv6 = false;
  uint8_t protocol = 0;
  IpAddr source;
  IpAddr destination;
  size_t header_size = 0;     // of the IP header, and for IPv6 the extension headers before it
  size_t transport_size = 0;  // from the transport header to the end of the IP payload
  // A fragment other than a whole datagram. Its transport header may be missing.
  bool fragment = false;
  // For TCP and UDP.
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint8_t tcp_flags = 0;
  // For ICMP: type and code.
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;

  AddrPort SourceEndpoint() const { return {source, source_port}; }
  AddrPort DestinationEndpoint() const { return {destination, destination_port}; }
};

// None for what is not a well-formed IPv4 or IPv6 packet whose transport header is whole. The
// packet may be longer than its IP length says; the rest is not part of it.
std::optional<PacketInfo> ParsePacket(ByteView packet);

// Gives a TCP or UDP packet new endpoints of the same family, and updates the IP, TCP and UDP
// checksums for the change. A `partial` transport checksum holds only the sum of the pseudo-header,
// not yet inverted, as a device that finishes checksums takes it.
void RewriteEndpoints(MutableBytes packet, const PacketInfo& info, const AddrPort& source,
                      const AddrPort& destination, bool partial = false);

// A UDP datagram in an IP packet of the endpoints' family, with its checksums.
Bytes MakeUdpPacket(const AddrPort& source, const AddrPort& destination, ByteView payload);

// Turns an echo request into its reply in place: the addresses swapped, the type changed and the
// checksum updated. False for anything that is not an echo request.
bool TurnEchoIntoReply(MutableBytes packet, const PacketInfo& info);
// An echo reply from `source` to `destination` with the request's identifier, sequence and data.
Bytes MakeEchoReply(const IpAddr& source, const IpAddr& destination, ByteView echo_message);

// The reset with which a host answers a TCP segment of a connection that it doesn't know (RFC 9293,
// 3.10.7.1), from the segment's destination to its source. None for a reset, which is never
// answered, or for what is no whole TCP segment.
std::optional<Bytes> MakeTcpReset(ByteView packet, const PacketInfo& info);
// A reset from `source` to `destination` with the sequence number that `destination` waits for
// next, which it takes as the end of the connection.
Bytes MakeTcpReset(const AddrPort& source, const AddrPort& destination, uint32_t seq);
// The reset that refuses the connection that `destination` asked for with a SYN, which it
// acknowledges: `acknowledged` is the sequence number that follows the SYN.
Bytes MakeTcpRefusal(const AddrPort& source, const AddrPort& destination, uint32_t acknowledged);
// The sequence number that follows a TCP segment that ParsePacket read: its own, and one for each
// byte, SYN and FIN.
uint32_t SequenceAfter(ByteView packet, const PacketInfo& info);

// Completes a transport checksum that holds only the pseudo-header's sum: the sum from `start` to
// the end goes at `start` + `offset`. False when those lie outside the packet.
bool FinishChecksum(MutableBytes packet, size_t start, size_t offset);

// The one's complement sum of RFC 1071, not yet inverted.
uint32_t ChecksumAdd(uint32_t sum, ByteView bytes);
uint16_t ChecksumFinish(uint32_t sum);

}  // namespace kestrune::ipstack
