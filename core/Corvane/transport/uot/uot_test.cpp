#include "core/Corvane/transport/uot/uot.h"

#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::uot {
namespace {

using namespace test;

Result<StreamPtr> Server(StreamPtr in) { return DescribePackets(TRY(Accept(in)).packets); }

TEST(UdpOverTcp, NumbersTheRequestsAddressOtherwiseThanTheDatagrams) {
  const NetAddr first = Must(NetAddr::Parse("192.0.2.1:53"));
  const auto wire = std::make_shared<ScriptedStream>();
  const PacketStreamPtr client = Must(Dial(wire, first));
  for (const std::string_view to : {"192.0.2.1:53", "[::1]:1", "a.b:2"}) {
    ASSERT_OK(client->WriteTo(AsBytes("hi"), Must(NetAddr::Parse(to))));
  }
  EXPECT_EQ(wire->written(), Hex("00 01 c0000201 0035  00 c0000201 0035 0002 6869"
                                 "01 00000000000000000000000000000001 0001 0002 6869"
                                 "02 03 612e62 0002 0002 6869"));
  EXPECT_OK(CheckDecoder(Server, wire->written(), AsBytes("192.0.2.1:53=hi;[::1]:1=hi;a.b:2=hi;")));
  EXPECT_OK(
      CheckDecoder(Server, Hex("01 01 c0000201 0035 0002 6869"), AsBytes("192.0.2.1:53=hi;")));

  EXPECT_EQ(ErrorText(Accept(std::make_shared<ScriptedStream>())), "read UoT request: EOF");
  EXPECT_EQ(ErrorText(NewLegacyConn(std::make_shared<ScriptedStream>(Hex("03")))->ReadPacket()),
            "unknown address type: 3");
}

}  // namespace
}  // namespace kestrune::uot
