#include "core/Corvane/transport/trojan/trojan.h"

#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::trojan {
namespace {

using namespace test;

TEST(Trojan, FramesRequestsAndDatagrams) {
  const NetAddr peer = AddrPort{IpAddr::V4(10, 0, 0, 1), 53};
  const auto wire = std::make_shared<ScriptedStream>();
  ASSERT_OK(WriteHeader(*wire, Key(""), {Command::kUdp, peer}));
  ASSERT_OK(NewPacketConn(wire)->WriteTo(AsBytes("abc"), peer));
  ASSERT_OK(NewPacketConn(wire)->WriteTo({}, peer));
  const ByteView sent = wire->written();
  EXPECT_EQ(AsText(sent.first(56)), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(ToBytes(sent.subspan(56)), Hex("0d0a 03 010a0000010035 0d0a"
                                           "010a0000010035 0003 0d0a 616263"
                                           "010a0000010035 0000 0d0a"));
  const Decoder server = [&](StreamPtr in) -> Result<StreamPtr> {
    const Request request = TRY(ReadRequest(*in));
    EXPECT_EQ(request.destination, peer);
    return DescribePackets(NewPacketConn(in));
  };
  EXPECT_OK(CheckDecoder(server, sent.subspan(56), AsBytes("10.0.0.1:53=abc;10.0.0.1:53=;")));
}

TEST(Trojan, KeepsDatagramsWithinTheirLimit) {
  const auto wire = std::make_shared<ScriptedStream>();
  ASSERT_OK(NewPacketConn(wire)->WriteTo(Bytes(8193), AddrPort{IpAddr::LoopbackV4(), 1}));
  const PacketStreamPtr reader = NewPacketConn(std::make_shared<ScriptedStream>(wire->written()));
  EXPECT_EQ(Must(reader->ReadPacket()).data.size(), 8192);
  EXPECT_EQ(Must(reader->ReadPacket()).data.size(), 1);

  const auto read = [](std::string_view hex) {
    return ErrorText(NewPacketConn(std::make_shared<ScriptedStream>(Hex(hex)))->ReadPacket());
  };
  EXPECT_EQ(read("010a0000010035 2001 0d0a"), "packet invalid");
  EXPECT_EQ(read("0301610035 0000 0d0a"), "parse addr error");
}

}  // namespace
}  // namespace kestrune::trojan
