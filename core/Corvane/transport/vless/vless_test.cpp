#include "core/Corvane/transport/vless/vless.h"

#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::vless {
namespace {

using namespace test;

constexpr char kPlain[] = "00112233445566778899aabbccddeeff";
constexpr char kVision[] = "ffeeddccbbaa99887766554433221100";
constexpr char kVisionAddons[] = "12 0a10 78746c732d727072782d766973696f6e";

// Neither user has a name.
Result<Request> Accept(StreamPtr in) {
  return Service({{"", kPlain, ""}, {"", kVision, std::string(kVisionFlow)}}).Accept(in);
}

TEST(Vless, ClientSendsItsRequestWithTheFirstDataAndSkipsTheResponse) {
  Bytes sent;
  const Decoder client = [&](StreamPtr in) -> Result<StreamPtr> {
    const NetAddr target = NetAddr::FromHost("a.b", 443);
    const StreamPtr stream = TRY(DialConn(in, UUIDMap(kPlain), "", Command::kTcp, target));
    EXPECT_TRUE(NeedHandshake(*stream));
    TRY(stream->Write(AsBytes("hi")));
    sent = FindUpstream<ScriptedStream>(*in)->written();
    return stream;
  };
  EXPECT_OK(CheckDecoder(client, Hex("00 02 abcd 6f6b"), AsBytes("ok")));
  EXPECT_EQ(sent, Hex(fmt::format("00 {} 00 01 01bb 02 03 612e62 6869", kPlain)));
  EXPECT_EQ(ErrorText(ReadU8(*Must(client(std::make_shared<ScriptedStream>(Hex("0100")))))),
            "unexpected response version");
}

TEST(Vless, ServerFramesDatagramsAndRefusesOneThatCannotBe) {
  const Bytes wire = Hex(fmt::format("00 {} 00 02 0035 01 c0000201 0002 6869 0000", kVision));
  EXPECT_OK(CheckDecoder(
      [](StreamPtr in) -> Result<StreamPtr> { return DescribePackets(TRY(Accept(in)).packets); },
      wire, AsBytes("192.0.2.1:53=hi;192.0.2.1:53=;")));

  const auto client = std::make_shared<ScriptedStream>(wire);
  const Request request = Must(Accept(client));
  EXPECT_TRUE(FailedWith(request.packets->WriteTo(Bytes(65536), {}), kErrMessageTooLong));
  ASSERT_OK(request.packets->WriteTo(AsBytes("ok"), {}));
  EXPECT_EQ(client->written(), Hex("0000 0002 6f6b"));
}

TEST(Vless, ServerRefusesInSilence) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"01", "unknown version: 1"},
      {fmt::format("00 {:032} 00 03", 0), "unknown UUID: 00000000-0000-0000-0000-000000000000"},
      // A UUID that is one bit off a user's, at either end, is a stranger's.
      {"00 00112233445566778899aabbccddeefe 00 03",
       "unknown UUID: 00112233-4455-6677-8899-aabbccddeefe"},
      {"00 80112233445566778899aabbccddeeff 00 03",
       "unknown UUID: 80112233-4455-6677-8899-aabbccddeeff"},
      {fmt::format("00 {} 02 0a10 03", kPlain), "invalid addons"},
      {fmt::format("00 {} {} 03", kPlain, kVisionAddons),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {fmt::format("00 {} {} 03", kVision, kVisionAddons), "initialize vision: "},
      {fmt::format("00 {} 00 04 0050 01 c0000201", kPlain), "unknown command: 4"},
  };
  for (const auto& [wire, expected] : cases) {
    const auto client = std::make_shared<ScriptedStream>(Hex(wire));
    EXPECT_THAT(ErrorText(Accept(client)), testing::StartsWith(std::string(expected)));
    EXPECT_TRUE(client->written().empty());
  }
}

}  // namespace
}  // namespace kestrune::vless
