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

  // Hop-by-hop options before UDP are skipped, and so is a fragment header that says the datagram
  // is whole; another fragment header makes a fragment of IPv6, whose identification is 32 bits.
  const Buffer udp = BuildUdp({kA6, 1}, {kB6, 2}, AsBytes("x"));
  const auto with = [&](uint8_t kind, const Bytes& extension, ByteView rest) {
    Bytes packet = ToBytes(udp.view().first(40));
    packet[6] = kind;
    StoreBigEndian<uint16_t>(MutableBytes(packet).subspan(4), extension.size() + rest.size());
    Append(packet, extension);
    Append(packet, rest);
    return packet;
  };
  const ByteView datagram = udp.view().subspan(40);
  EXPECT_EQ(AsText(test::Must(ParseUdp(test::Must(
                                  ParseIp(with(0, {kProtocolUdp, 0, 1, 4, 0, 0, 0, 0}, datagram)))))
                       .payload),
            "x");
  EXPECT_EQ(AsText(test::Must(ParseUdp(test::Must(ParseIp(
                                  with(44, {kProtocolUdp, 0, 0, 0, 1, 2, 3, 4}, datagram)))))
                       .payload),
            "x");
  const IpPacket last =
      test::Must(ParseIp(with(44, {kProtocolUdp, 0, 1, 0, 0xde, 0xad, 0xbe, 0xef}, datagram)));
  EXPECT_TRUE(last.IsFragment());
  EXPECT_FALSE(last.more_fragments);
  EXPECT_EQ(last.fragment_offset, 256u);
  EXPECT_EQ(last.identification, 0xdeadbeefu);
  EXPECT_EQ(last.protocol, kProtocolUdp);
  EXPECT_EQ(last.payload.size(), datagram.size());

  // A first fragment must hold every header up to the upper-layer one whole: here the UDP header
  // is cut short, or left behind options in a later fragment, or a second fragment header comes.
  const Bytes short_udp = ToBytes(datagram.first(4));
  const Bytes lone_options = {kProtocolUdp, 0, 1, 4, 0, 0, 0, 0};
  const Bytes nested = {44, 0, 0, 0, 0, 0, 0, 1};
  for (const auto& [next, rest] :
       {std::pair{kProtocolUdp, ByteView(short_udp)},
        std::pair{uint8_t{60}, ByteView(lone_options)}, std::pair{uint8_t{44}, ByteView(nested)}}) {
    const Bytes first = with(44, {next, 0, 0, 1, 0, 0, 0, 7}, rest);
    EXPECT_TRUE(test::FailedWith(ParseIp(first), kErrBadPacket)) << int{next};
  }
}

IpPacket Fragment(uint32_t id, size_t offset, ByteView payload, bool more) {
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

// IPv6 fragments as a host cuts them, with their fragment headers, come together in any order into
// the datagram whose headers follow; an overlap drops the datagram, and its fragments that come
// later too, until it would have timed out.
TEST(ReassemblerTest, JoinsIpv6FragmentsAndDropsThoseOfADatagramThatOverlapped) {
  Bytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  const Buffer packet = BuildUdp({kA6, 1000}, {kB6, 53}, payload);
  std::vector<Buffer> fragments = ipstack::Fragment(packet.view(), 1280, 0x01020304);
  ASSERT_EQ(fragments.size(), 3u);
  Reassembler reassembler(1 << 20, std::chrono::seconds(30));
  const TimePoint now = Now();
  std::optional<Buffer> whole;
  IpPacket last;
  for (auto fragment = fragments.rbegin(); fragment != fragments.rend(); ++fragment) {
    EXPECT_FALSE(whole);
    last = test::Must(ParseIp(fragment->view()));
    EXPECT_TRUE(last.IsFragment());
    whole = reassembler.Add(last, now);
  }
  ASSERT_TRUE(whole);
  const IpPacket ip = test::Must(Rejoined(last, whole->view()));
  const UdpDatagramView datagram = test::Must(ParseUdp(ip));
  EXPECT_EQ(datagram.destination_port, 53);
  EXPECT_TRUE(std::ranges::equal(datagram.payload, payload));
  EXPECT_EQ(reassembler.bytes(), 0u);

  // The middle fragment twice, the second time reaching into the last.
  IpPacket middle = test::Must(ParseIp(fragments[1].view()));
  EXPECT_FALSE(reassembler.Add(middle, now));
  IpPacket longer = middle;
  longer.fragment_offset += 8;
  EXPECT_FALSE(reassembler.Add(longer, now));
  EXPECT_EQ(reassembler.bytes(), 0u);
  for (const Buffer& fragment : fragments) {
    EXPECT_FALSE(reassembler.Add(test::Must(ParseIp(fragment.view())), now));
  }
  EXPECT_EQ(reassembler.bytes(), 0u);
  reassembler.Expire(now + std::chrono::seconds(31));
  for (const Buffer& fragment : fragments) {
    whole = reassembler.Add(test::Must(ParseIp(fragment.view())), now);
  }
  EXPECT_TRUE(whole);

  // Headers after the fragment header are the datagram's, and are walked once it is whole.
  const Bytes options = {kProtocolUdp, 0, 1, 4, 0, 0, 0, 0};
  IpPacket first = test::Must(ParseIp(fragments[0].view()));
  first.protocol = 60;
  Bytes joined = options;
  Append(joined, packet.view().subspan(40));
  const IpPacket walked = test::Must(Rejoined(first, joined));
  EXPECT_EQ(walked.protocol, kProtocolUdp);
  EXPECT_FALSE(walked.IsFragment());
  EXPECT_TRUE(std::ranges::equal(test::Must(ParseUdp(walked)).payload, payload));
}

}  // namespace
}  // namespace kestrune::ipstack
