#include "core/wire/ipstack/packet/packet.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrune::ipstack {
namespace {

AddrPort Endpoint(std::string_view text) { return *AddrPort::Parse(text); }

// Whether the IP header's checksum and the transport checksum over the pseudo-header hold.
bool ChecksumsHold(ByteView packet) {
  const std::optional<PacketInfo> info = ParsePacket(packet);
  if (!info) return false;
  if (!info->ipv6 && ChecksumFinish(ChecksumAdd(0, packet.first(info->header_size))) != 0) {
    return false;
  }
  uint32_t sum = 0;
  if (info->ipv6 || info->protocol != kProtocolIcmp) {
    sum = ChecksumAdd(sum, info->source.bytes());
    sum = ChecksumAdd(sum, info->destination.bytes());
    sum += info->protocol + uint32_t(info->transport_size);
  }
  return ChecksumFinish(ChecksumAdd(sum, packet.subspan(info->header_size))) == 0;
}

Bytes MakeTcpPacket(const AddrPort& source, const AddrPort& destination, ByteView payload) {
  // A UDP packet's layout, made into TCP: a 20-byte header with the ports and a correct checksum.
  Bytes packet = MakeUdpPacket(source, destination, Bytes(12 + payload.size()));
  const size_t header = source.addr.Is4() ? 20 : 40;
  if (source.addr.Is4()) {
    packet[9] = kProtocolTcp;
    packet[10] = packet[11] = 0;
    const uint16_t ip_sum = ChecksumFinish(ChecksumAdd(0, ByteView(packet).first(20)));
    packet[10] = ip_sum >> 8;
    packet[11] = ip_sum & 0xff;
  } else {
    packet[6] = kProtocolTcp;
  }
  MutableBytes tcp = MutableBytes(packet).subspan(header);
  std::fill(tcp.begin() + 4, tcp.begin() + 20, 0);
  tcp[12] = 5 << 4;
  tcp[13] = kTcpSyn | kTcpAck;
  CopyBytes(tcp.subspan(20), payload);
  uint32_t sum = ChecksumAdd(ChecksumAdd(0, source.addr.bytes()), destination.addr.bytes());
  sum += kProtocolTcp + uint32_t(tcp.size());
  const uint16_t checksum = ChecksumFinish(ChecksumAdd(sum, tcp));
  tcp[16] = checksum >> 8;
  tcp[17] = checksum & 0xff;
  return packet;
}

// The sum taken a word at a time, as the standard gives it, beside ours on random bytes of every
// length, at every alignment, and on bytes of all ones, whose carries never end.
TEST(Packet, ChecksumIsTheSumOfSixteenBitWords) {
  const auto naive = [](ByteView bytes) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
      sum += uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  };
  std::mt19937 random(7);
  Bytes bytes(1600);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  const Bytes ones(1600, 0xff);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t size = 0; size + offset <= bytes.size(); size += size < 80 ? 1 : 37) {
      for (const Bytes* input : {static_cast<const Bytes*>(&bytes), &ones}) {
        const ByteView view = ByteView(*input).subspan(offset, size);
        ASSERT_EQ(ChecksumFinish(ChecksumAdd(0, view)), naive(view)) << offset << " " << size;
      }
    }
  }
}

TEST(Packet, ParsesWhatItMakes) {
  const Bytes udp =
      MakeUdpPacket(Endpoint("198.18.0.1:5353"), Endpoint("192.0.2.7:53"), AsBytes("query"));
  const std::optional<PacketInfo> info = ParsePacket(udp);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol, kProtocolUdp);
  EXPECT_EQ(info->SourceEndpoint(), Endpoint("198.18.0.1:5353"));
  EXPECT_EQ(info->DestinationEndpoint(), Endpoint("192.0.2.7:53"));
  EXPECT_EQ(info->transport_size, 8u + 5);
  EXPECT_TRUE(ChecksumsHold(udp));

  const Bytes tcp6 =
      MakeTcpPacket(Endpoint("[fdfe::1]:40000"), Endpoint("[2001:db8::2]:443"), AsBytes("hello"));
  const std::optional<PacketInfo> info6 = ParsePacket(tcp6);
  ASSERT_TRUE(info6);
  EXPECT_TRUE(info6->ipv6);
  EXPECT_EQ(info6->tcp_flags, kTcpSyn | kTcpAck);
  EXPECT_TRUE(ChecksumsHold(tcp6));
}

TEST(Packet, RefusesWhatIsCut) {
  const Bytes udp = MakeUdpPacket(Endpoint("10.0.0.1:1"), Endpoint("10.0.0.2:2"), AsBytes("abc"));
  for (size_t size = 0; size < udp.size(); ++size) {
    EXPECT_FALSE(ParsePacket(ByteView(udp).first(size))) << size;
  }
  Bytes wrong_version = udp;
  wrong_version[0] = 0x55;
  EXPECT_FALSE(ParsePacket(wrong_version));
  Bytes short_header = udp;
  short_header[0] = 0x44;
  EXPECT_FALSE(ParsePacket(short_header));
}

// The incremental update must agree with a checksum computed afresh, whatever the addresses.
TEST(Packet, RewritingKeepsTheChecksumsRight) {
  std::mt19937 random(7);
  const auto address = [&](bool ipv6) {
    Bytes bytes(ipv6 ? 16 : 4);
    for (uint8_t& byte : bytes) byte = random();
    return IpAddr::FromBytes(bytes);
  };
  for (int round = 0; round < 500; ++round) {
    const bool ipv6 = round % 2 == 1;
    const AddrPort from{address(ipv6), uint16_t(random())};
    const AddrPort to{address(ipv6), uint16_t(random())};
    Bytes payload(random() % 64);
    for (uint8_t& byte : payload) byte = random();
    for (const bool tcp : {false, true}) {
      Bytes packet = tcp ? MakeTcpPacket(from, to, payload) : MakeUdpPacket(from, to, payload);
      const PacketInfo info = *ParsePacket(packet);
      const AddrPort new_from{address(ipv6), uint16_t(random())};
      const AddrPort new_to{address(ipv6), uint16_t(random())};
      RewriteEndpoints(packet, info, new_from, new_to);
      const std::optional<PacketInfo> rewritten = ParsePacket(packet);
      ASSERT_TRUE(rewritten);
      EXPECT_EQ(rewritten->SourceEndpoint(), new_from);
      EXPECT_EQ(rewritten->DestinationEndpoint(), new_to);
      EXPECT_TRUE(ChecksumsHold(packet)) << round << (tcp ? " tcp" : " udp");
    }
  }
}

// A device that finishes checksums itself holds only the pseudo-header's sum in the field.
TEST(Packet, RewritingKeepsAnUnfinishedChecksumForThePseudoHeader) {
  const auto pseudo = [](const PacketInfo& info) {
    uint32_t sum = ChecksumAdd(ChecksumAdd(0, info.source.bytes()), info.destination.bytes());
    return static_cast<uint16_t>(
        ~ChecksumFinish(sum + kProtocolTcp + uint32_t(info.transport_size)));
  };
  for (const auto& [from, to] : {std::pair{"198.18.0.1:40000", "203.0.113.88:443"},
                                 std::pair{"[fdfe::1]:40000", "[2001:db8::7]:443"}}) {
    Bytes packet = MakeTcpPacket(Endpoint(from), Endpoint(to), AsBytes("segment"));
    const PacketInfo info = *ParsePacket(packet);
    const size_t field = info.header_size + 16;
    packet[field] = pseudo(info) >> 8;
    packet[field + 1] = pseudo(info) & 0xff;
    const AddrPort new_from = Endpoint(info.ipv6 ? "[fdfe::2]:10001" : "198.18.0.2:10001");
    const AddrPort new_to = Endpoint(info.ipv6 ? "[fdfe::1]:33000" : "198.18.0.1:33000");
    RewriteEndpoints(packet, info, new_from, new_to, true);
    const PacketInfo rewritten = *ParsePacket(packet);
    EXPECT_EQ(rewritten.SourceEndpoint(), new_from);
    EXPECT_EQ(packet[field] << 8 | packet[field + 1], pseudo(rewritten)) << from;
  }
}

TEST(Packet, AnswersEchoRequests) {
  for (const auto& [source, destination] :
       {std::pair{"192.0.2.1", "198.18.0.1"}, std::pair{"fdfe::2", "2001:db8::1"}}) {
    const IpAddr from = *IpAddr::Parse(source);
    const IpAddr to = *IpAddr::Parse(destination);
    // A request is a reply with another type and a checksum that covers the change.
    Bytes echo = {0, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    Bytes packet = MakeEchoReply(from, to, echo);
    const size_t header = from.Is4() ? 20 : 40;
    packet[header] = from.Is4() ? 8 : 128;
    const std::optional<PacketInfo> raw = ParsePacket(packet);
    ASSERT_TRUE(raw);
    packet[header + 2] = packet[header + 3] = 0;
    uint32_t sum = 0;
    if (from.Is6()) sum = ChecksumAdd(ChecksumAdd(0, from.bytes()), to.bytes()) + 58 + 12;
    const uint16_t checksum = ChecksumFinish(ChecksumAdd(sum, ByteView(packet).subspan(header)));
    packet[header + 2] = checksum >> 8;
    packet[header + 3] = checksum & 0xff;
    ASSERT_TRUE(ChecksumsHold(packet));

    const PacketInfo request = *ParsePacket(packet);
    ASSERT_TRUE(TurnEchoIntoReply(packet, request));
    const PacketInfo reply = *ParsePacket(packet);
    EXPECT_EQ(reply.source, to);
    EXPECT_EQ(reply.destination, from);
    EXPECT_EQ(reply.icmp_type, from.Is4() ? 0 : 129);
    EXPECT_TRUE(ChecksumsHold(packet));
    EXPECT_FALSE(TurnEchoIntoReply(packet, reply));  // a reply is not answered
  }
}

// A reset takes its sequence from what the segment acknowledged, or else acknowledges all that it
// took, payload, SYN and FIN alike.
TEST(Packet, AnswersASegmentOfNoKnownConnectionWithAReset) {
  struct Case {
    uint8_t flags;
    std::string_view payload;
    std::optional<std::pair<uint8_t, uint32_t>> reset;  // its flags, and its sequence or ack
  };
  const Case cases[] = {{kTcpAck | kTcpPsh, "hello", {{kTcpRst, 7777}}},
                        {kTcpAck | kTcpFin, "", {{kTcpRst, 7777}}},
                        {kTcpSyn, "", {{kTcpRst | kTcpAck, 1001}}},
                        {kTcpFin, "abc", {{kTcpRst | kTcpAck, 1004}}},
                        {kTcpRst, "", std::nullopt},
                        {kTcpRst | kTcpAck, "", std::nullopt}};
  for (const auto& [from, to] : {std::pair{"198.18.0.1:40000", "203.0.113.88:443"},
                                 std::pair{"[fdfe::1]:40000", "[2001:db8::7]:443"}}) {
    for (const Case& one : cases) {
      Bytes packet = MakeTcpPacket(Endpoint(from), Endpoint(to), AsBytes(one.payload));
      const size_t tcp = Endpoint(from).addr.Is4() ? 20 : 40;
      StoreBigEndian<uint32_t>(MutableBytes(packet).subspan(tcp + 4, 4), 1000);
      StoreBigEndian<uint32_t>(MutableBytes(packet).subspan(tcp + 8, 4), 7777);
      packet[tcp + 13] = one.flags;
      const std::optional<Bytes> reset = MakeTcpReset(packet, *ParsePacket(packet));
      ASSERT_EQ(reset.has_value(), one.reset.has_value()) << from << " " << int(one.flags);
      if (!reset) continue;
      const PacketInfo info = *ParsePacket(*reset);
      EXPECT_EQ(info.SourceEndpoint(), Endpoint(to));
      EXPECT_EQ(info.DestinationEndpoint(), Endpoint(from));
      EXPECT_EQ(info.tcp_flags, one.reset->first) << int(one.flags);
      EXPECT_EQ(info.transport_size, 20u);
      const ByteView header = ByteView(*reset).subspan(info.header_size);
      const bool acks = (one.reset->first & kTcpAck) != 0;
      EXPECT_EQ(LoadBigEndian<uint32_t>(header.subspan(4, 4)), acks ? 0 : one.reset->second);
      EXPECT_EQ(LoadBigEndian<uint32_t>(header.subspan(8, 4)), acks ? one.reset->second : 0);
      EXPECT_TRUE(ChecksumsHold(*reset)) << from << " " << int(one.flags);
    }
  }
}

}  // namespace
}  // namespace kestrune::ipstack
