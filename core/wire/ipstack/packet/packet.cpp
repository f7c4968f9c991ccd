#include "core/wire/ipstack/packet/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrune::ipstack {
namespace {

constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kIpv6HeaderSize = 40;
constexpr size_t kUdpHeaderSize = 8;
constexpr size_t kTcpHeaderSize = 20;
constexpr size_t kEchoHeaderSize = 8;

uint16_t Load16(ByteView bytes, size_t at) { return LoadBigEndian<uint16_t>(bytes.subspan(at, 2)); }
void Store16(MutableBytes bytes, size_t at, uint16_t value) {
  StoreBigEndian<uint16_t>(bytes.subspan(at, 2), value);
}

// RFC 1624: the new checksum after the sum of some words went from `old_sum` to `new_sum`.
// HC' = ~(~HC + ~m + m'), where m is the old sum folded, and ~m is what ChecksumFinish gives.
uint16_t AdjustChecksum(uint16_t checksum, uint32_t old_sum, uint32_t new_sum) {
  uint32_t sum = static_cast<uint16_t>(~checksum);
  sum += ChecksumFinish(old_sum);
  sum += static_cast<uint16_t>(~ChecksumFinish(new_sum));
  return ChecksumFinish(sum);
}

uint32_t Sum16(uint16_t value) { return value; }

// The transport checksum's sum over the pseudo-header's addresses.
uint32_t PseudoHeader(const IpAddr& source, const IpAddr& destination, uint8_t protocol,
                      size_t length) {
  uint32_t sum = ChecksumAdd(0, source.bytes());
  sum = ChecksumAdd(sum, destination.bytes());
  return sum + protocol + static_cast<uint32_t>(length >> 16) + static_cast<uint16_t>(length);
}

void WriteIpHeader(MutableBytes packet, const IpAddr& source, const IpAddr& destination,
                   uint8_t protocol, size_t payload_size) {
  if (source.Is4()) {
    packet[0] = 0x45;
    packet[1] = 0;
    Store16(packet, 2, static_cast<uint16_t>(kIpv4HeaderSize + payload_size));
    Store16(packet, 4, 0);
    Store16(packet, 6, 0x4000);  // don't fragment
    packet[8] = 64;
    packet[9] = protocol;
    Store16(packet, 10, 0);
    CopyBytes(packet.subspan(12, 4), source.bytes());
    CopyBytes(packet.subspan(16, 4), destination.bytes());
    Store16(packet, 10, ChecksumFinish(ChecksumAdd(0, packet.first(kIpv4HeaderSize))));
  } else {
    packet[0] = 0x60;
    packet[1] = packet[2] = packet[3] = 0;
    Store16(packet, 4, static_cast<uint16_t>(payload_size));
    packet[6] = protocol;
    packet[7] = 64;
    CopyBytes(packet.subspan(8, 16), source.bytes());
    CopyBytes(packet.subspan(24, 16), destination.bytes());
  }
}

std::optional<PacketInfo> ParseTransport(ByteView packet, PacketInfo info) {
  const ByteView transport = packet.subspan(info.header_size, info.transport_size);
  switch (info.protocol) {
    case kProtocolTcp:
      if (transport.size() < kTcpHeaderSize || (transport[12] >> 4) * 4u < kTcpHeaderSize ||
          (transport[12] >> 4) * 4u > transport.size()) {
        return std::nullopt;
      }
      info.tcp_flags = transport[13];
      [[fallthrough]];
    case kProtocolUdp:
      if (transport.size() < kUdpHeaderSize) return std::nullopt;
      info.source_port = Load16(transport, 0);
      info.destination_port = Load16(transport, 2);
      if (info.protocol == kProtocolUdp && Load16(transport, 4) != transport.size()) {
        return std::nullopt;
      }
      return info;
    case kProtocolIcmp:
    case kProtocolIcmp6:
      if (transport.size() < kEchoHeaderSize) return std::nullopt;
      info.icmp_type = transport[0];
      info.icmp_code = transport[1];
      return info;
    default:
      return info;
  }
}

}  // namespace

uint32_t ChecksumAdd(uint32_t sum, ByteView bytes) {
  // Eight bytes at a time in the machine's order, which the one's complement sum allows, each
  // carry added back at once; four words a turn, and the folded result put in network order.
  const uint8_t* const data = bytes.data();
  const size_t size = bytes.size();
  uint64_t words = 0;
  const auto add = [&words](uint64_t word) {
    words += word;
    words += words < word ? 1 : 0;
  };
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    uint64_t four[4];
    std::memcpy(four, data + i, 32);
    add(four[0]);
    add(four[1]);
    add(four[2]);
    add(four[3]);
  }
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    add(word);
  }
  uint64_t native = (words & 0xffffffffu) + (words >> 32);
  for (; i + 2 <= size; i += 2) {
    uint16_t word;
    std::memcpy(&word, data + i, 2);
    native += word;
  }
  if (i < size) {
    const uint8_t tail[2] = {data[i], 0};
    uint16_t word;
    std::memcpy(&word, tail, 2);
    native += word;
  }
  while (native >> 16) native = (native & 0xffff) + (native >> 16);
  auto folded = static_cast<uint16_t>(native);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  }
  uint64_t wide = uint64_t{sum} + folded;
  while (wide >> 32) wide = (wide & 0xffffffff) + (wide >> 32);
  return static_cast<uint32_t>(wide);
}

uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::optional<PacketInfo> ParsePacket(ByteView packet) {
  if (packet.empty()) return std::nullopt;
  PacketInfo info;
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < kIpv4HeaderSize) return std::nullopt;
    const size_t header = (packet[0] & 0x0f) * 4u;
    const size_t total = Load16(packet, 2);
    if (header < kIpv4HeaderSize || total < header || total > packet.size()) return std::nullopt;
    const uint16_t fragment = Load16(packet, 6);
    info.fragment = (fragment & 0x3fff) != 0;  // more fragments, or an offset
    info.protocol = packet[9];
    info.source = IpAddr::FromBytes(packet.subspan(12, 4));
    info.destination = IpAddr::FromBytes(packet.subspan(16, 4));
    info.header_size = header;
    info.transport_size = total - header;
    if (info.fragment) return info;
  } else if (version == 6) {
    if (packet.size() < kIpv6HeaderSize) return std::nullopt;
    const size_t total = kIpv6HeaderSize + Load16(packet, 4);
    if (total > packet.size()) return std::nullopt;
    info.ipv6 = true;
    info.source = IpAddr::FromBytes(packet.subspan(8, 16));
    info.destination = IpAddr::FromBytes(packet.subspan(24, 16));
    // Hop-by-hop, routing and destination options may come first. A fragment header is not
    // followed, unless it says that the datagram is whole, as an atomic fragment's does.
    uint8_t next = packet[6];
    size_t at = kIpv6HeaderSize;
    for (bool atomic = false;;) {
      while (next == 0 || next == 43 || next == 60) {
        if (at + 8 > total) return std::nullopt;
        const size_t size = (packet[at + 1] + 1u) * 8;
        next = packet[at];
        at += size;
      }
      if (at > total) return std::nullopt;
      if (atomic || next != 44 || at + 8 > total || (Load16(packet, at + 2) & 0xfff9) != 0) break;
      atomic = true;
      next = packet[at];
      at += 8;
    }
    if (next == 44) info.fragment = true;
    info.protocol = next;
    info.header_size = at;
    info.transport_size = total - at;
    if (info.fragment) return info;
  } else {
    return std::nullopt;
  }
  return ParseTransport(packet, info);
}

void RewriteEndpoints(MutableBytes packet, const PacketInfo& info, const AddrPort& source,
                      const AddrPort& destination, bool partial) {
  MutableBytes transport = packet.subspan(info.header_size, info.transport_size);
  const size_t checksum_at = info.protocol == kProtocolTcp ? 16 : 6;
  const uint16_t checksum = Load16(transport, checksum_at);

  uint32_t old_sum = ChecksumAdd(0, info.source.bytes());
  old_sum = ChecksumAdd(old_sum, info.destination.bytes());
  uint32_t new_sum = ChecksumAdd(0, source.addr.bytes());
  new_sum = ChecksumAdd(new_sum, destination.addr.bytes());
  if (!info.ipv6) {
    const uint16_t header_checksum = Load16(packet, 10);
    Store16(packet, 10, AdjustChecksum(header_checksum, old_sum, new_sum));
    CopyBytes(packet.subspan(12, 4), source.addr.bytes());
    CopyBytes(packet.subspan(16, 4), destination.addr.bytes());
  } else {
    CopyBytes(packet.subspan(8, 16), source.addr.bytes());
    CopyBytes(packet.subspan(24, 16), destination.addr.bytes());
  }
  Store16(transport, 0, source.port);
  Store16(transport, 2, destination.port);
  if (partial) {
    // The ports are summed with the rest when the checksum is finished.
    const uint16_t complement = static_cast<uint16_t>(~checksum);
    Store16(transport, checksum_at,
            static_cast<uint16_t>(~AdjustChecksum(complement, old_sum, new_sum)));
    return;
  }
  old_sum += Sum16(info.source_port) + Sum16(info.destination_port);
  new_sum += Sum16(source.port) + Sum16(destination.port);
  // Over IPv4 a UDP checksum of 0 means that there is none.
  if (info.protocol == kProtocolUdp && checksum == 0 && !info.ipv6) return;
  uint16_t updated = AdjustChecksum(checksum, old_sum, new_sum);
  if (info.protocol == kProtocolUdp && updated == 0) updated = 0xffff;
  Store16(transport, checksum_at, updated);
}

bool FinishChecksum(MutableBytes packet, size_t start, size_t offset) {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  uint16_t checksum = ChecksumFinish(ChecksumAdd(0, packet.subspan(start)));
  // UDP says that 0 is no checksum; TCP never gives 0 for a whole sum.
  if (checksum == 0) checksum = 0xffff;
  Store16(packet, start + offset, checksum);
  return true;
}

Bytes MakeUdpPacket(const AddrPort& source, const AddrPort& destination, ByteView payload) {
  const size_t header = source.addr.Is4() ? kIpv4HeaderSize : kIpv6HeaderSize;
  const size_t udp_size = kUdpHeaderSize + payload.size();
  Bytes packet(header + udp_size);
  WriteIpHeader(packet, source.addr, destination.addr, kProtocolUdp, udp_size);
  MutableBytes udp = MutableBytes(packet).subspan(header);
  Store16(udp, 0, source.port);
  Store16(udp, 2, destination.port);
  Store16(udp, 4, static_cast<uint16_t>(udp_size));
  Store16(udp, 6, 0);
  CopyBytes(udp.subspan(kUdpHeaderSize), payload);
  uint32_t sum = PseudoHeader(source.addr, destination.addr, kProtocolUdp, udp_size);
  uint16_t checksum = ChecksumFinish(ChecksumAdd(sum, udp));
  Store16(udp, 6, checksum == 0 ? 0xffff : checksum);
  return packet;
}

bool TurnEchoIntoReply(MutableBytes packet, const PacketInfo& info) {
  const uint8_t request = info.ipv6 ? 128 : 8;
  if (info.fragment || info.icmp_type != request || info.icmp_code != 0) return false;
  MutableBytes icmp = packet.subspan(info.header_size, info.transport_size);
  // Only the type and, for IPv6, the pseudo-header's order of addresses change; the sum over the
  // two addresses is the same either way.
  const uint8_t reply = info.ipv6 ? 129 : 0;
  const uint16_t checksum = Load16(icmp, 2);
  Store16(icmp, 2,
          AdjustChecksum(checksum, Sum16(uint16_t(request) << 8), Sum16(uint16_t(reply) << 8)));
  icmp[0] = reply;
  if (!info.ipv6) {
    CopyBytes(packet.subspan(12, 4), info.destination.bytes());
    CopyBytes(packet.subspan(16, 4), info.source.bytes());
    packet[8] = 64;
    Store16(packet, 10, 0);
    Store16(packet, 10, ChecksumFinish(ChecksumAdd(0, packet.first(info.header_size))));
  } else {
    CopyBytes(packet.subspan(8, 16), info.destination.bytes());
    CopyBytes(packet.subspan(24, 16), info.source.bytes());
    packet[7] = 64;
  }
  return true;
}

Bytes MakeEchoReply(const IpAddr& source, const IpAddr& destination, ByteView echo_message) {
  const size_t header = source.Is4() ? kIpv4HeaderSize : kIpv6HeaderSize;
  Bytes packet(header + echo_message.size());
  const uint8_t protocol = source.Is4() ? kProtocolIcmp : kProtocolIcmp6;
  WriteIpHeader(packet, source, destination, protocol, echo_message.size());
  MutableBytes icmp = MutableBytes(packet).subspan(header);
  CopyBytes(icmp, echo_message);
  icmp[0] = source.Is4() ? 0 : 129;
  icmp[1] = 0;
  Store16(icmp, 2, 0);
  const uint32_t sum =
      source.Is4() ? 0 : PseudoHeader(source, destination, protocol, echo_message.size());
  Store16(icmp, 2, ChecksumFinish(ChecksumAdd(sum, icmp)));
  return packet;
}

namespace {

Bytes TcpReset(const AddrPort& source, const AddrPort& destination, uint32_t seq,
               std::optional<uint32_t> ack) {
  const size_t header = source.addr.Is4() ? kIpv4HeaderSize : kIpv6HeaderSize;
  Bytes reset(header + kTcpHeaderSize);
  WriteIpHeader(reset, source.addr, destination.addr, kProtocolTcp, kTcpHeaderSize);
  MutableBytes tcp = MutableBytes(reset).subspan(header);
  Store16(tcp, 0, source.port);
  Store16(tcp, 2, destination.port);
  StoreBigEndian<uint32_t>(tcp.subspan(4, 4), seq);
  StoreBigEndian<uint32_t>(tcp.subspan(8, 4), ack.value_or(0));
  tcp[12] = (kTcpHeaderSize / 4) << 4;
  tcp[13] = ack ? kTcpRst | kTcpAck : kTcpRst;
  const uint32_t sum = PseudoHeader(source.addr, destination.addr, kProtocolTcp, kTcpHeaderSize);
  Store16(tcp, 16, ChecksumFinish(ChecksumAdd(sum, tcp)));
  return reset;
}

}  // namespace

std::optional<Bytes> MakeTcpReset(ByteView packet, const PacketInfo& info) {
  if (info.protocol != kProtocolTcp || info.fragment || (info.tcp_flags & kTcpRst) != 0) {
    return std::nullopt;
  }
  const ByteView segment = packet.subspan(info.header_size, info.transport_size);
  if (segment.size() < kTcpHeaderSize) return std::nullopt;
  const size_t data_offset = (segment[12] >> 4) * 4u;
  if (data_offset < kTcpHeaderSize || data_offset > segment.size()) return std::nullopt;
  if ((info.tcp_flags & kTcpAck) != 0) {
    return TcpReset(info.DestinationEndpoint(), info.SourceEndpoint(),
                    LoadBigEndian<uint32_t>(segment.subspan(8, 4)), std::nullopt);
  }
  return TcpReset(info.DestinationEndpoint(), info.SourceEndpoint(), 0,
                  SequenceAfter(packet, info));
}

Bytes MakeTcpReset(const AddrPort& source, const AddrPort& destination, uint32_t seq) {
  return TcpReset(source, destination, seq, std::nullopt);
}

Bytes MakeTcpRefusal(const AddrPort& source, const AddrPort& destination, uint32_t acknowledged) {
  return TcpReset(source, destination, 0, acknowledged);
}

uint32_t SequenceAfter(ByteView packet, const PacketInfo& info) {
  const ByteView segment = packet.subspan(info.header_size, info.transport_size);
  const size_t data_offset = std::min<size_t>((segment[12] >> 4) * 4u, segment.size());
  return LoadBigEndian<uint32_t>(segment.subspan(4, 4)) +
         static_cast<uint32_t>(segment.size() - data_offset) + ((info.tcp_flags & kTcpSyn) != 0) +
         ((info.tcp_flags & kTcpFin) != 0);
}

}  // namespace kestrune::ipstack
