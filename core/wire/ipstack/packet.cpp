#include "core/wire/ipstack/packet.h"

namespace kestrune::ipstack {
namespace {

constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kIcmpHeader = 8;
constexpr uint8_t kHopLimit = 64;

uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

Result<IpPacket> ParseIpv4(ByteView packet) {
  if (packet.size() < kIpv4Header) return Fail(kErrBadPacket);
  const size_t header = (packet[0] & 0x0f) * 4u;
  const size_t total = LoadBigEndian<uint16_t>(packet.subspan(2));
  if (header < kIpv4Header || total < header || total > packet.size()) return Fail(kErrBadPacket);
  if (ChecksumFinish(ChecksumAdd(0, packet.first(header))) != 0) return Fail(kErrBadPacket);
  const uint16_t fragment = LoadBigEndian<uint16_t>(packet.subspan(6));
  IpPacket ip;
  ip.source = IpAddr::FromBytes(packet.subspan(12, 4));
  ip.destination = IpAddr::FromBytes(packet.subspan(16, 4));
  ip.protocol = packet[9];
  ip.identification = LoadBigEndian<uint16_t>(packet.subspan(4));
  ip.more_fragments = (fragment & 0x2000) != 0;
  ip.fragment_offset = (fragment & 0x1fffu) * 8u;
  ip.payload = packet.subspan(header, total - header);
  return ip;
}

// Hop-by-hop, routing and destination options say nothing that an end of the path must act on
// here; a bounded number of them is skipped, up to a fragment header or the upper-layer header.
Status SkipExtensions(uint8_t& next, ByteView& rest) {
  for (int count = 0; count < 8; ++count) {
    if (next != 0 && next != 43 && next != 60) return {};
    if (rest.size() < 8) return Fail(kErrBadPacket);
    const size_t size = (rest[1] + 1u) * 8u;
    if (size > rest.size()) return Fail(kErrBadPacket);
    next = rest[0];
    rest = rest.subspan(size);
  }
  if (next == 0 || next == 43 || next == 60) return Fail(kErrBadPacket);
  return {};
}

// The fixed part of the upper-layer header, which the first fragment of a datagram must hold
// whole together with every extension header before it.
size_t UpperHeaderSize(uint8_t protocol) {
  switch (protocol) {
    case kProtocolTcp:
      return kTcpHeader;
    case kProtocolUdp:
      return kUdpHeader;
    case kProtocolIcmp6:
      return 4;
    default:
      return 0;
  }
}

Result<IpPacket> ParseIpv6(ByteView packet) {
  if (packet.size() < kIpv6Header) return Fail(kErrBadPacket);
  const size_t length = LoadBigEndian<uint16_t>(packet.subspan(4));
  if (kIpv6Header + length > packet.size()) return Fail(kErrBadPacket);
  IpPacket ip;
  ip.source = IpAddr::FromBytes(packet.subspan(8, 16));
  ip.destination = IpAddr::FromBytes(packet.subspan(24, 16));
  uint8_t next = packet[6];
  ByteView rest = packet.subspan(kIpv6Header, length);
  TRY(SkipExtensions(next, rest));
  if (next == 44) {
    if (rest.size() < 8) return Fail(kErrBadPacket);
    const uint16_t field = LoadBigEndian<uint16_t>(rest.subspan(2));
    ip.fragment_offset = field & 0xfff8u;
    ip.more_fragments = (field & 1) != 0;
    ip.identification = LoadBigEndian<uint32_t>(rest.subspan(4));
    next = rest[0];
    rest = rest.subspan(8);
    if (ip.IsFragment()) {
      // What follows belongs to the datagram, whose headers are walked once it is whole. The
      // first fragment must carry them all, up to the upper-layer header.
      if (ip.fragment_offset == 0) {
        uint8_t upper = next;
        ByteView headers = rest;
        TRY(SkipExtensions(upper, headers));
        if (upper == 44 || headers.size() < UpperHeaderSize(upper)) return Fail(kErrBadPacket);
      }
      ip.protocol = next;
      ip.payload = rest;
      return ip;
    }
    // A fragment that is the whole datagram is taken as it is.
    TRY(SkipExtensions(next, rest));
    if (next == 44) return Fail(kErrBadPacket);
  }
  ip.protocol = next;
  ip.payload = rest;
  return ip;
}

bool TransportChecksumOk(const IpPacket& ip) {
  const uint32_t pseudo =
      PseudoHeaderSum(ip.source, ip.destination, ip.protocol, ip.payload.size());
  return ChecksumFinish(ChecksumAdd(pseudo, ip.payload)) == 0;
}

}  // namespace

uint32_t PseudoHeaderSum(const IpAddr& source, const IpAddr& destination, uint8_t protocol,
                         size_t length) {
  uint32_t sum = ChecksumAdd(0, source.bytes());
  sum = ChecksumAdd(sum, destination.bytes());
  return Fold(uint64_t{sum} + protocol + (length & 0xffff) + (length >> 16));
}

Result<IpPacket> ParseIp(ByteView packet) {
  if (packet.empty()) return Fail(kErrBadPacket);
  switch (packet[0] >> 4) {
    case 4:
      return ParseIpv4(packet);
    case 6:
      return ParseIpv6(packet);
    default:
      return Fail(kErrBadPacket);
  }
}

Result<IpPacket> Rejoined(const IpPacket& fragment, ByteView payload) {
  IpPacket ip = fragment;
  ip.payload = payload;
  ip.fragment_offset = 0;
  ip.more_fragments = false;
  if (ip.source.Is6()) {
    TRY(SkipExtensions(ip.protocol, ip.payload));
    if (ip.protocol == 44) return Fail(kErrBadPacket);
  }
  return ip;
}

Result<TcpSegment> ParseTcp(const IpPacket& ip) {
  const ByteView bytes = ip.payload;
  if (bytes.size() < kTcpHeader) return Fail(kErrBadPacket);
  const size_t header = (bytes[12] >> 4) * 4u;
  if (header < kTcpHeader || header > bytes.size()) return Fail(kErrBadPacket);
  if (!TransportChecksumOk(ip)) return Fail(kErrBadPacket);
  TcpSegment segment;
  segment.source_port = LoadBigEndian<uint16_t>(bytes);
  segment.destination_port = LoadBigEndian<uint16_t>(bytes.subspan(2));
  segment.seq = LoadBigEndian<uint32_t>(bytes.subspan(4));
  segment.ack = LoadBigEndian<uint32_t>(bytes.subspan(8));
  segment.flags = bytes[13] & 0x1f;
  segment.window = LoadBigEndian<uint16_t>(bytes.subspan(14));
  segment.payload = bytes.subspan(header);
  ByteView options = bytes.subspan(kTcpHeader, header - kTcpHeader);
  while (!options.empty()) {
    const uint8_t kind = options[0];
    if (kind == 0) break;
    if (kind == 1) {
      options = options.subspan(1);
      continue;
    }
    if (options.size() < 2 || options[1] < 2 || options[1] > options.size()) {
      return Fail(kErrBadPacket);
    }
    const ByteView value = options.subspan(2, options[1] - 2u);
    options = options.subspan(options[1]);
    if (kind == 2 && value.size() == 2) {
      segment.mss = LoadBigEndian<uint16_t>(value);
    } else if (kind == 3 && value.size() == 1) {
      segment.window_scale = std::min<uint8_t>(value[0], 14);
    } else if (kind == 4 && value.empty()) {
      segment.sack_permitted = true;
    } else if (kind == 5 && value.size() % 8 == 0) {
      for (size_t at = 0; at < value.size() && segment.sacks.size() < 4; at += 8) {
        segment.sacks.push_back({LoadBigEndian<uint32_t>(value.subspan(at)),
                                 LoadBigEndian<uint32_t>(value.subspan(at + 4))});
      }
    }
  }
  return segment;
}

Result<UdpDatagramView> ParseUdp(const IpPacket& ip) {
  const ByteView bytes = ip.payload;
  if (bytes.size() < kUdpHeader) return Fail(kErrBadPacket);
  const size_t length = LoadBigEndian<uint16_t>(bytes.subspan(4));
  // A jumbogram's length is 0; this stack has none.
  if (length < kUdpHeader || length > bytes.size()) return Fail(kErrBadPacket);
  const uint16_t checksum = LoadBigEndian<uint16_t>(bytes.subspan(6));
  IpPacket covered = ip;
  covered.payload = bytes.first(length);
  // IPv4 may leave the checksum out; IPv6 may not.
  if ((checksum != 0 || ip.source.Is6()) && !TransportChecksumOk(covered)) {
    return Fail(kErrBadPacket);
  }
  return UdpDatagramView{LoadBigEndian<uint16_t>(bytes), LoadBigEndian<uint16_t>(bytes.subspan(2)),
                         bytes.subspan(kUdpHeader, length - kUdpHeader)};
}

Result<IcmpEcho> ParseIcmpEcho(const IpPacket& ip) {
  const ByteView bytes = ip.payload;
  if (bytes.size() < kIcmpHeader) return Fail(kErrBadPacket);
  const bool v6 = ip.protocol == kProtocolIcmp6;
  const uint32_t sum =
      v6 ? PseudoHeaderSum(ip.source, ip.destination, kProtocolIcmp6, bytes.size()) : 0;
  if (ChecksumFinish(ChecksumAdd(sum, bytes)) != 0) return Fail(kErrBadPacket);
  IcmpEcho echo;
  const uint8_t type = bytes[0];
  if (type == (v6 ? 128 : 8)) {
    echo.request = true;
  } else if (type != (v6 ? 129 : 0)) {
    return Fail(kErrUnsupported);
  }
  if (bytes[1] != 0) return Fail(kErrBadPacket);
  echo.identifier = LoadBigEndian<uint16_t>(bytes.subspan(4));
  echo.sequence = LoadBigEndian<uint16_t>(bytes.subspan(6));
  echo.payload = bytes.subspan(kIcmpHeader);
  return echo;
}

size_t IpHeaderSize(const IpAddr& family) { return family.Is4() ? kIpv4Header : kIpv6Header; }

Buffer BuildPacket(const PacketSpec& spec, ByteView transport_header, size_t checksum_at,
                   std::span<const ByteView> payload) {
  const size_t header = IpHeaderSize(spec.source);
  size_t transport = transport_header.size();
  for (const ByteView part : payload) transport += part.size();
  Buffer packet(header + transport);
  const MutableBytes bytes = packet.span();
  if (spec.source.Is4()) {
    bytes[0] = 0x45;
    bytes[1] = 0;
    StoreBigEndian<uint16_t>(bytes.subspan(2), static_cast<uint16_t>(header + transport));
    StoreBigEndian<uint16_t>(bytes.subspan(4), spec.identification);
    StoreBigEndian<uint16_t>(bytes.subspan(6), 0x4000);  // don't fragment
    bytes[8] = kHopLimit;
    bytes[9] = spec.protocol;
    StoreBigEndian<uint16_t>(bytes.subspan(10), 0);
    CopyBytes(bytes.subspan(12), spec.source.bytes());
    CopyBytes(bytes.subspan(16), spec.destination.bytes());
    StoreBigEndian<uint16_t>(bytes.subspan(10),
                             ChecksumFinish(ChecksumAdd(0, bytes.first(kIpv4Header))));
  } else {
    StoreBigEndian<uint32_t>(bytes, 0x60000000u);
    StoreBigEndian<uint16_t>(bytes.subspan(4), static_cast<uint16_t>(transport));
    bytes[6] = spec.protocol;
    bytes[7] = kHopLimit;
    CopyBytes(bytes.subspan(8), spec.source.bytes());
    CopyBytes(bytes.subspan(24), spec.destination.bytes());
  }
  size_t at = header + CopyBytes(bytes.subspan(header), transport_header);
  for (const ByteView part : payload) at += CopyBytes(bytes.subspan(at), part);
  const MutableBytes segment = bytes.subspan(header);
  // ICMP over IPv4 alone sums no pseudo-header.
  const uint32_t pseudo =
      spec.protocol == kProtocolIcmp
          ? 0
          : PseudoHeaderSum(spec.source, spec.destination, spec.protocol, transport);
  uint16_t checksum = ChecksumFinish(ChecksumAdd(pseudo, segment));
  if (checksum == 0 && spec.protocol == kProtocolUdp) checksum = 0xffff;
  StoreBigEndian<uint16_t>(segment.subspan(checksum_at), checksum);
  return packet;
}

std::vector<Buffer> Fragment(ByteView packet, size_t mtu, uint32_t identification) {
  constexpr size_t kFragmentHeader = 8;
  const bool v4 = packet[0] >> 4 == 4;
  const size_t header = v4 ? (packet[0] & 0x0f) * 4u : kIpv6Header;
  const ByteView payload = packet.subspan(header);
  // Every piece but the last carries a multiple of eight bytes.
  const size_t step = (mtu - header - (v4 ? 0 : kFragmentHeader)) & ~size_t{7};
  std::vector<Buffer> fragments;
  for (size_t offset = 0; offset < payload.size(); offset += step) {
    const ByteView piece = payload.subspan(offset, std::min(step, payload.size() - offset));
    const bool more = offset + piece.size() < payload.size();
    Buffer fragment(header + (v4 ? 0 : kFragmentHeader) + piece.size());
    const MutableBytes bytes = fragment.span();
    size_t at = CopyBytes(bytes, packet.first(header));
    if (v4) {
      StoreBigEndian<uint16_t>(bytes.subspan(2), static_cast<uint16_t>(fragment.size()));
      StoreBigEndian<uint16_t>(bytes.subspan(4), static_cast<uint16_t>(identification));
      StoreBigEndian<uint16_t>(bytes.subspan(6),
                               static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8));
      StoreBigEndian<uint16_t>(bytes.subspan(10), 0);
      StoreBigEndian<uint16_t>(bytes.subspan(10),
                               ChecksumFinish(ChecksumAdd(0, bytes.first(header))));
    } else {
      StoreBigEndian<uint16_t>(bytes.subspan(4),
                               static_cast<uint16_t>(kFragmentHeader + piece.size()));
      bytes[6] = 44;
      bytes[at] = packet[6];
      bytes[at + 1] = 0;
      StoreBigEndian<uint16_t>(bytes.subspan(at + 2),
                               static_cast<uint16_t>(offset | (more ? 1 : 0)));
      StoreBigEndian<uint32_t>(bytes.subspan(at + 4), identification);
      at += kFragmentHeader;
    }
    CopyBytes(bytes.subspan(at), piece);
    fragments.push_back(std::move(fragment));
  }
  return fragments;
}

Buffer BuildTcp(const IpAddr& source, const IpAddr& destination, const TcpSegment& spec,
                std::span<const ByteView> payload, uint16_t identification) {
  std::array<uint8_t, 60> header{};
  size_t size = kTcpHeader;
  const auto option = [&](std::initializer_list<uint8_t> bytes) {
    for (const uint8_t byte : bytes) header[size++] = byte;
  };
  if (spec.mss) option({2, 4, uint8_t(*spec.mss >> 8), uint8_t(*spec.mss)});
  if (spec.window_scale) option({1, 3, 3, *spec.window_scale});
  if (spec.sack_permitted) option({1, 1, 4, 2});
  if (!spec.sacks.empty()) {
    const size_t count = std::min<size_t>(spec.sacks.size(), 3);
    option({1, 1, 5, uint8_t(2 + 8 * count)});
    for (size_t i = 0; i < count; ++i) {
      StoreBigEndian<uint32_t>(MutableBytes(header).subspan(size), spec.sacks[i].left);
      StoreBigEndian<uint32_t>(MutableBytes(header).subspan(size + 4), spec.sacks[i].right);
      size += 8;
    }
  }
  const MutableBytes bytes(header);
  StoreBigEndian<uint16_t>(bytes, spec.source_port);
  StoreBigEndian<uint16_t>(bytes.subspan(2), spec.destination_port);
  StoreBigEndian<uint32_t>(bytes.subspan(4), spec.seq);
  StoreBigEndian<uint32_t>(bytes.subspan(8), spec.ack);
  bytes[12] = static_cast<uint8_t>(size / 4 << 4);
  bytes[13] = spec.flags;
  StoreBigEndian<uint16_t>(bytes.subspan(14), spec.window);
  return BuildPacket({source, destination, kProtocolTcp, identification}, bytes.first(size), 16,
                     payload);
}

Buffer BuildUdp(const AddrPort& source, const AddrPort& destination, ByteView payload,
                uint16_t identification) {
  std::array<uint8_t, kUdpHeader> header{};
  StoreBigEndian<uint16_t>(header, source.port);
  StoreBigEndian<uint16_t>(MutableBytes(header).subspan(2), destination.port);
  StoreBigEndian<uint16_t>(MutableBytes(header).subspan(4),
                           static_cast<uint16_t>(kUdpHeader + payload.size()));
  const ByteView parts[] = {payload};
  return BuildPacket({source.addr, destination.addr, kProtocolUdp, identification}, header, 6,
                     parts);
}

Buffer BuildIcmpEcho(const IpAddr& source, const IpAddr& destination, const IcmpEcho& echo,
                     uint16_t identification) {
  const bool v6 = source.Is6();
  std::array<uint8_t, kIcmpHeader> header{};
  header[0] = v6 ? (echo.request ? 128 : 129) : (echo.request ? 8 : 0);
  StoreBigEndian<uint16_t>(MutableBytes(header).subspan(4), echo.identifier);
  StoreBigEndian<uint16_t>(MutableBytes(header).subspan(6), echo.sequence);
  const ByteView parts[] = {echo.payload};
  return BuildPacket({source, destination, v6 ? kProtocolIcmp6 : kProtocolIcmp, identification},
                     header, 2, parts);
}

}  // namespace kestrune::ipstack
