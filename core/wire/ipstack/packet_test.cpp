#include "core/wire/ipstack/packet.h"

#include <gtest/gtest.h>

#include "core/wire/ipstack/reassembly.h"
#include "tests/support/result_matchers.h"

namespace kestrune::ipstack {
namespace {

const IpAddr kA4 = IpAddr::V4(192, 0, 2, 1);
const IpAddr kB4 = IpAddr::V4(198, 51, 100, 2);
const IpAddr kA6 = *IpAddr::Parse("2001:db8::1");
const IpAddr kB6 = *IpAddr::Parse("2001:db8::2");

Buffer SampleTcp(const IpAddr& from, const IpAddr& to) {
  const ByteView payload[] = {AsBytes("hello "), AsBytes("world")};
  return BuildTcp(from, to,
                  {.source_port = 40000,
                   .destination_port = 443,
                   .seq = 0xfffffff0,
                   .ack = 77,
                   .flags = kTcpAck | kTcpPsh,
                   .window = 512,
                   .mss = 1460,
                   .window_scale = 7,
                   .sack_permitted = true,
                   .sacks = {{1000, 2000}, {3000, 4000}}},
                  payload);
}

TEST(PacketTest, TcpRoundTripsWithItsOptions) {
  for (const auto& [from, to] : {std::pair{kA4, kB4}, std::pair{kA6, kB6}}) {
    const Buffer packet = SampleTcp(from, to);
    const IpPacket ip = test::Must(ParseIp(packet.view()));
    EXPECT_EQ(ip.source, from);
    EXPECT_EQ(ip.destination, to);
    EXPECT_EQ(ip.protocol, kProtocolTcp);
    const TcpSegment segment = test::Must(ParseTcp(ip));
    EXPECT_EQ(segment.source_port, 40000);
    EXPECT_EQ(segment.destination_port, 443);
    EXPECT_EQ(segment.seq, 0xfffffff0);
    EXPECT_EQ(segment.ack, 77u);
    EXPECT_TRUE(segment.Has(kTcpAck) && segment.Has(kTcpPsh) && !segment.Has(kTcpSyn));
    EXPECT_EQ(segment.window, 512);
    EXPECT_EQ(segment.mss, 1460);
    EXPECT_EQ(segment.window_scale, 7);
    EXPECT_TRUE(segment.sack_permitted);
    ASSERT_EQ(segment.sacks.size(), 2u);
    EXPECT_EQ(segment.sacks[1].left, 3000u);
    EXPECT_EQ(AsText(segment.payload), "hello world");
  }
}

TEST(PacketTest, UdpAndEchoRoundTrip) {
  for (const auto& [from, to] : {std::pair{kA4, kB4}, std::pair{kA6, kB6}}) {
    const Buffer udp = BuildUdp({from, 5353}, {to, 53}, AsBytes("query"));
    const IpPacket ip = test::Must(ParseIp(udp.view()));
    const UdpDatagramView datagram = test::Must(ParseUdp(ip));
    EXPECT_EQ(datagram.source_port, 5353);
    EXPECT_EQ(datagram.destination_port, 53);
    EXPECT_EQ(AsText(datagram.payload), "query");

    const Buffer ping = BuildIcmpEcho(
        from, to, {.request = true, .identifier = 9, .sequence = 3, .payload = AsBytes("abc")});
    const IcmpEcho echo = test::Must(ParseIcmpEcho(test::Must(ParseIp(ping.view()))));
    EXPECT_TRUE(echo.request);
    EXPECT_EQ(echo.identifier, 9);
    EXPECT_EQ(echo.sequence, 3);
    EXPECT_EQ(AsText(echo.payload), "abc");
  }
}

// Parses a packet as far as it goes.
Status ParseAll(ByteView bytes) {
  const IpPacket ip = TRY(ParseIp(bytes));
  switch (ip.protocol) {
    case kProtocolTcp:
      TRY(ParseTcp(ip));
      break;
    case kProtocolUdp:
      TRY(ParseUdp(ip));
      break;
    default:
      TRY(ParseIcmpEcho(ip));
  }
  return {};
}

TEST(PacketTest, RefusesEveryCutAndEveryFlippedBit) {
  std::vector<Buffer> samples;
  samples.push_back(SampleTcp(kA4, kB4));
  samples.push_back(SampleTcp(kA6, kB6));
  samples.push_back(BuildUdp({kA4, 1}, {kB4, 2}, AsBytes("datagram")));
  samples.push_back(BuildUdp({kA6, 1}, {kB6, 2}, AsBytes("datagram")));
  samples.push_back(BuildIcmpEcho(kA6, kB6, {.request = true, .payload = AsBytes("ping")}));
  for (const Buffer& sample : samples) {
    ASSERT_OK(ParseAll(sample.view()));
    for (size_t cut = 0; cut < sample.size(); ++cut) {
      EXPECT_FALSE(ParseAll(sample.view().first(cut))) << "cut at " << cut;
    }
    // The checksums cover every byte of IPv4; IPv6 leaves its traffic class, flow label and hop
    // limit uncovered.
    const bool v4 = sample.view()[0] >> 4 == 4;
    for (size_t at = v4 ? 0 : 8; at < sample.size(); ++at) {
      Bytes flipped = ToBytes(sample.view());
      flipped[at] ^= 0x10;
      EXPECT_FALSE(ParseAll(flipped)) << "flipped at " << at;
    }
  }
}

TEST(PacketTest, RefusesBrokenOptionsAndWalksExtensionHeaders) {
  // TCP options that run past the header, or claim a length of 0 or 1.
  for (const Bytes& options : {Bytes{2, 0, 0, 0}, Bytes{3, 1, 0, 0}, Bytes{1, 1, 2, 8}}) {
    Bytes header = {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, kTcpAck, 0, 1, 0, 0, 0, 0};
    Append(header, options);
    Buffer packet = BuildPacket({kA4, kB4, kProtocolTcp}, header, 16, {});
    EXPECT_FALSE(ParseTcp(test::Must(ParseIp(packet.view()))));
  }

  // Hop-by-hop options before UDP are skipped; a fragment header is not taken.
  const Buffer udp = BuildUdp({kA6, 1}, {kB6, 2}, AsBytes("x"));
  for (const uint8_t kind : {0, 44}) {
    Bytes packet = ToBytes(udp.view().first(40));
    const Bytes extension = {kProtocolUdp, 0, 1, 4, 0, 0, 0, 0};
    packet[6] = kind;
    StoreBigEndian<uint16_t>(MutableBytes(packet).subspan(4), udp.size() - 40 + 8);
    Append(packet, extension);
    Append(packet, udp.view().subspan(40));
    const Result<IpPacket> ip = ParseIp(packet);
    if (kind == 0) {
      EXPECT_EQ(AsText(test::Must(ParseUdp(*ip)).payload), "x");
    } else {
      EXPECT_TRUE(test::FailedWith(ip, kErrUnsupported));
    }
  }
}

IpPacket Fragment(uint16_t id, size_t offset, ByteView payload, bool more) {
  return {.source = kA4,
          .destination = kB4,
          .protocol = kProtocolUdp,
          .payload = payload,
          .identification = id,
          .fragment_offset = offset,
          .more_fragments = more};
}

TEST(ReassemblerTest, JoinsFragmentsInAnyOrderWithinItsBounds) {
  Reassembler reassembler(64, std::chrono::seconds(30));
  const Bytes whole = ToBytes("0123456789abcdefXYZ");
  const ByteView bytes(whole);
  const TimePoint now = Now();
  EXPECT_FALSE(reassembler.Add(Fragment(1, 16, bytes.subspan(16), false), now));
  EXPECT_FALSE(reassembler.Add(Fragment(1, 8, bytes.subspan(8, 8), true), now));
  const std::optional<Buffer> joined = reassembler.Add(Fragment(1, 0, bytes.first(8), true), now);
  ASSERT_TRUE(joined);
  EXPECT_EQ(AsText(joined->view()), AsText(whole));
  EXPECT_EQ(reassembler.bytes(), 0u);

  // An overlap drops the datagram, whose other pieces then don't complete anything.
  EXPECT_FALSE(reassembler.Add(Fragment(2, 0, bytes.first(16), true), now));
  EXPECT_FALSE(reassembler.Add(Fragment(2, 8, bytes.subspan(8, 8), true), now));
  EXPECT_EQ(reassembler.bytes(), 0u);
  EXPECT_FALSE(reassembler.Add(Fragment(2, 16, bytes.subspan(16), false), now));

  // Past the bound in bytes, fragments are refused; after the timeout they are forgotten.
  EXPECT_FALSE(reassembler.Add(Fragment(3, 0, Bytes(48), true), now));
  EXPECT_FALSE(reassembler.Add(Fragment(4, 0, Bytes(48), true), now));
  EXPECT_LE(reassembler.bytes(), 64u);
  reassembler.Expire(now + std::chrono::seconds(31));
  EXPECT_EQ(reassembler.bytes(), 0u);
  // A middle fragment not a multiple of eight bytes, or one past 64 KiB, is refused.
  EXPECT_FALSE(reassembler.Add(Fragment(5, 0, Bytes(7), true), now));
  EXPECT_FALSE(reassembler.Add(Fragment(5, 65528, Bytes(16), false), now));
  EXPECT_EQ(reassembler.bytes(), 0u);
}

// Each piece costs far more to hold than its bytes, and only a last fragment may be a single byte:
// a flood of those, each of another datagram, held a piece for every byte of the bound.
TEST(ReassemblerTest, HoldsABoundedNumberOfPiecesHoweverSmallTheyAre) {
  Reassembler reassembler(4 * 1024 * 1024, std::chrono::seconds(30));
  const TimePoint now = Now();
  const Bytes byte = {'x'};
  constexpr size_t kSent = 100'000;
  for (size_t i = 0; i < kSent; ++i) {
    IpPacket last = Fragment(static_cast<uint16_t>(i), 8, byte, false);
    last.destination = IpAddr::V4(198, 51, 100, static_cast<uint8_t>(i >> 16));
    EXPECT_FALSE(reassembler.Add(last, now));
  }
  EXPECT_LE(reassembler.bytes(), kSent / 4);
  EXPECT_GE(reassembler.dropped(), kSent * 3 / 4);
  // Once they have waited out the time-out, datagrams come together again.
  reassembler.Expire(now + std::chrono::seconds(31));
  EXPECT_EQ(reassembler.bytes(), 0u);
  const Bytes head(8, 'y');
  EXPECT_FALSE(reassembler.Add(Fragment(1, 8, byte, false), now));
  const std::optional<Buffer> whole = reassembler.Add(Fragment(1, 0, head, true), now);
  ASSERT_TRUE(whole);
  EXPECT_EQ(AsText(whole->view()), "yyyyyyyyx");
}

}  // namespace
}  // namespace kestrune::ipstack
