// The headers of IPv4, IPv6, TCP, UDP and ICMP echo: decoding what arrives, with every length
// checked against what is there, and building what leaves, checksums included.
#pragma once

#include <optional>
#include <vector>

#include "base/address.h"
#include "base/bytes.h"
#include "base/result.h"
#include "core/runtime/buffer.h"
#include "core/wire/ipstack/packet/packet.h"

namespace kestrune::ipstack {

inline constexpr ErrorCode kErrBadPacket{"malformed packet"};

// The pseudo-header of TCP, UDP and ICMPv6.
uint32_t PseudoHeaderSum(const IpAddr& source, const IpAddr& destination, uint8_t protocol,
                         size_t length);

struct IpPacket {
  IpAddr source;
  IpAddr destination;
  uint8_t protocol = 0;
  ByteView payload;  // the transport header and what follows
  // Fragments: the datagram's identification (IPv4's 16 bits, IPv6's 32), the offset of the
  // payload in bytes, and whether more follow.
  uint32_t identification = 0;
  size_t fragment_offset = 0;
  bool more_fragments = false;
  bool IsFragment() const { return fragment_offset != 0 || more_fragments; }
};

// The header and its checksum are verified; bytes past the stated length are ignored. IPv6
// extension headers are walked up to the upper-layer header or a fragment header; the first
// fragment of an IPv6 datagram that doesn't hold every header up to the upper-layer one is
// malformed.
Result<IpPacket> ParseIp(ByteView packet);
// The datagram that a fragment's payload, put together with the rest, makes: for IPv6 the headers
// that follow the fragment header are walked in it.
Result<IpPacket> Rejoined(const IpPacket& fragment, ByteView payload);

struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
};

struct TcpSegment {
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  bool sack_permitted = false;
  std::vector<SackBlock> sacks;  // at most four
  ByteView payload;

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};

// The checksum is verified against the packet's addresses.
Result<TcpSegment> ParseTcp(const IpPacket& ip);

struct UdpDatagramView {
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  ByteView payload;
};
Result<UdpDatagramView> ParseUdp(const IpPacket& ip);

struct IcmpEcho {
  bool request = false;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  ByteView payload;
};
// Echo requests and replies of ICMP and ICMPv6; any other message is kErrUnsupported.
Result<IcmpEcho> ParseIcmpEcho(const IpPacket& ip);

// Builds packets. The transport header is given without its checksum, which is filled in.
struct PacketSpec {
  IpAddr source;
  IpAddr destination;
  uint8_t protocol = 0;
  uint16_t identification = 0;  // IPv4
};
size_t IpHeaderSize(const IpAddr& family);
// The packet is header, transport header, then the parts of the payload. The transport header's
// checksum is at `checksum_at`.
Buffer BuildPacket(const PacketSpec& spec, ByteView transport_header, size_t checksum_at,
                   std::span<const ByteView> payload);

// Cuts a packet that BuildPacket made into fragments of at most `mtu` bytes, as the source of a
// datagram does: IPv4 at offsets in 8-byte units, with More Fragments set on all but the last and
// Don't Fragment on none, IPv6 behind a fragment header. The identification tells one datagram's
// fragments from another's; IPv4 keeps its low 16 bits.
std::vector<Buffer> Fragment(ByteView packet, size_t mtu, uint32_t identification);

// The segment's header, of whose SACK blocks the first three are sent; the payload is given apart.
Buffer BuildTcp(const IpAddr& source, const IpAddr& destination, const TcpSegment& header,
                std::span<const ByteView> payload, uint16_t identification = 0);
Buffer BuildUdp(const AddrPort& source, const AddrPort& destination, ByteView payload,
                uint16_t identification = 0);
Buffer BuildIcmpEcho(const IpAddr& source, const IpAddr& destination, const IcmpEcho& echo,
                     uint16_t identification = 0);

}  // namespace kestrune::ipstack
