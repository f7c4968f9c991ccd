#include "core/Corvane/transport/shadowquic/protocol.h"

#include <gtest/gtest.h>

#include "core/wire/quic/config.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::shadowquic {
namespace {

using test::Hex;
using test::Must;
using test::ScriptedStream;

TEST(ShadowQuicWire, RequestsAndControlMessagesHaveTheirLayouts) {
  ScriptedStream udp;
  ASSERT_OK(WriteRequest(udp, kCommandUdpStreams, AddrPort{IpAddr::AnyV4(), 0}));
  EXPECT_EQ(udp.written(), Hex("04 01 00000000 0000"));

  ScriptedStream tcp;
  ASSERT_OK(WriteRequest(tcp, kCommandTcp, NetAddr::FromHost(std::string(255, 'a'), 443)));
  EXPECT_EQ(tcp.written().size(), 1u + 259u);
  const Status long_name =
      WriteRequest(tcp, kCommandTcp, NetAddr::FromHost(std::string(256, 'a'), 443));
  EXPECT_TRUE(long_name.error().Is(kErrInvalidAddress));
  EXPECT_NE(test::ErrorText(long_name).find("shadowquic: invalid address: aaa"), std::string::npos);
  Metadata nameless;
  EXPECT_TRUE(MetadataAddr(nameless).error().Is(kErrInvalidAddress));

  ScriptedStream control;
  ASSERT_OK(WriteUDPControl(control, Must(NetAddr::Parse("[2001:db8::1]:53")), 0x0102));
  EXPECT_EQ(control.written(), Hex("04 20010db8000000000000000000000001 0035 0102"));
  ScriptedStream back(control.written());
  const UDPControl read = Must(ReadUDPControl(back));
  EXPECT_EQ(read.address, Must(NetAddr::Parse("[2001:db8::1]:53")));
  EXPECT_EQ(read.id, 0x0102);
  ScriptedStream unknown(Hex("02 0000"));
  EXPECT_FALSE(ReadUDPControl(unknown));
}

TEST(ShadowQuicWire, PacketsInDatagramsAndOnStreams) {
  EXPECT_EQ(EncodeDatagram(0x0a0b, AsBytes("hi")), Hex("0a0b 6869"));
  const Datagram empty = Must(DecodeDatagram(Hex("0001")));
  EXPECT_EQ(empty.id, 1);
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_TRUE(DecodeDatagram(Hex("00")).error().Is(kErrInvalidDatagram));

  ScriptedStream stream;
  ASSERT_OK(WritePacketStreamHeader(stream, 7));
  ASSERT_OK(WritePacketStreamPayload(stream, {}));
  ASSERT_OK(WritePacketStreamPayload(stream, AsBytes("abc")));
  EXPECT_EQ(stream.written(), Hex("0007 0000 0003 616263"));
  EXPECT_TRUE(WritePacketStreamPayload(stream, Bytes(70'000)).error().Is(kErrPacketTooLarge));
}

TEST(ShadowQuicWire, ExtensionResults) {
  ScriptedStream refused;
  ASSERT_OK(WriteExtensionErrorResult(refused, 0));
  EXPECT_EQ(refused.written(), Hex("01 00"));
  ScriptedStream stats;
  ASSERT_OK(WriteExtensionConnStatsResult(stats, 3, 1000, 1252, 1.5));
  EXPECT_EQ(stats.written(),
            Hex("00 0000001a 0000000000000003 00000000000003e8 3ff8000000000000 04e4"));

  ScriptedStream request;
  ASSERT_OK(WriteBrutalNegotiationRequest(request, 12'500'000));
  EXPECT_EQ(request.written(), Hex("ff 636f7276616e0001 01 00 0008 0000000000bebc20"));
  ScriptedStream response;
  ASSERT_OK(WriteBrutalNegotiationResponse(response, 1, true));
  EXPECT_EQ(response.written(), Hex("01 01 0008 0000000000000001"));

  struct Case {
    std::string frame;
    std::string_view refusal;  // empty: read
  };
  const Case cases[] = {
      {"01 00 0040 0000000000000009" + std::string(112, '0'), ""},
      {"01 00 0007 00000000000000", "shadowquic: invalid brutal negotiation"},
      {"01 00 0041 0000000000000009" + std::string(114, '0'),
       "shadowquic: invalid brutal negotiation"},
      {"02 00 0008 0000000000000009", "shadowquic: unsupported brutal negotiation version"},
  };
  for (const Case& c : cases) {
    ScriptedStream in(Hex(c.frame));
    const Result<BrutalFrame> frame = ReadBrutalNegotiationFrame(in);
    if (c.refusal.empty()) {
      ASSERT_TRUE(frame) << c.frame;
      EXPECT_EQ(frame->rate, 9u);
      EXPECT_EQ(in.unread(), 0u);
    } else {
      EXPECT_EQ(test::ErrorText(frame), c.refusal) << c.frame;
    }
  }
}

TEST(ShadowQuicWire, VersionNames) {
  EXPECT_EQ(Must(ParseQUICVersionProfile({"v2", "V1", "v2"})),
            (std::vector<uint32_t>{quic::kVersion2, quic::kVersion1}));
  EXPECT_EQ(Must(ParseQUICVersionProfile({" RFC_9369 ", "rfc-9000"})),
            (std::vector<uint32_t>{quic::kVersion2, quic::kVersion1}));
  EXPECT_EQ(Must(ParseQUICVersionProfile({})), std::vector<uint32_t>{quic::kVersion1});
  EXPECT_EQ(test::ErrorText(ParseQUICVersionProfile({"v1", "3"})),
            R"(unsupported QUIC version "3" (supported: v1, v2))");
}

}  // namespace
}  // namespace kestrune::shadowquic
