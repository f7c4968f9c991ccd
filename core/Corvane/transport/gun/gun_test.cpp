#include "core/Corvane/transport/gun/gun.h"

#include "core/runtime/pipe.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::gun {
namespace {

using namespace test;

TEST(Gun, FramesMessages) {
  const auto wire = std::make_shared<ScriptedStream>();
  const Bytes payload(300, 'x');
  ASSERT_OK(NewConn(wire)->Write(payload));
  Bytes messages = wire->written();
  EXPECT_EQ(ToBytes(ByteView(messages).first(8)), Hex("00 0000012f 0a ac02"));

  // Two kinds of empty message, and one with two fields.
  Append(messages, Hex("00 00000002 0a00  00 00000000  00 00000006 0a0161 0a0162"));
  EXPECT_OK(CheckDecoder([](StreamPtr in) -> Result<StreamPtr> { return NewConn(in); }, messages,
                         AsBytes(std::string(300, 'x') + "ab")));
}

TEST(Gun, RefusesALengthBeyondItsMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"00 00000003 0a02 6162", "invalid length"},
      {"00 00000001 0a00", "invalid length"},
      {"00 0000000c 0a ffffffffffffffffffff01", "invalid length"},
      {"00 00000003", "unexpected EOF"},
  };
  for (const auto& [hex, expected] : cases) {
    EXPECT_EQ(ErrorText(ReadU8(*NewConn(std::make_shared<ScriptedStream>(Hex(hex))))), expected);
  }
}

TEST(Gun, AnErrorPageIsNotData) {
  const LeakCheck leaks;
  auto [near, far] = Pipe();
  const http::Http2SessionPtr server = http::Http2Session::NewServer(far);
  Client client({.host = "example.com"}, [near = near](const Context&) { return near; });
  const StreamPtr stream = Must(client.Dial({}));

  const http::Http2StreamPtr call = Must(server->AcceptRequest());
  EXPECT_TRUE(IsCall(call->request(), "/GunService/Tun"));
  ASSERT_OK(call->WriteResponse({.status = 502}));
  ASSERT_OK(call->Write(Hex("00 00000003 0a01 61")));
  EXPECT_EQ(ErrorText(ReadU8(*stream)), "unexpected status: 502 Bad Gateway");
}

}  // namespace
}  // namespace kestrune::gun
