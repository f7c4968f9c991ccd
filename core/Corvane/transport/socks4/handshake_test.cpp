/*
 * Plays scripted client bytes into the handshake and compares the target or error text, the exact
 * reply, and what is left in the stream.
 */
#include "core/Corvane/transport/socks4/handshake.h"

#include "base/encoding.h"
#include "base/text.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::socks4 {
namespace {

using test::Hex;

TEST(Socks4Server, AnswersEachClientAsItDeserves) {
  // SOCKS4 users are verified with an empty password, so "a" gets in and "b" is rejected with code
  // 93, 5d in hex.
  const auth::Authenticator users({{"a", ""}, {"b", "password"}});
  // Two digits make a byte: 512 sixes are 256 bytes of 0x66, the longest field accepted. The case
  // that adds one more 66 is refused.
  const std::string longest(2 * 256, '6');
  const struct {
    bool guarded;
    std::string sent, answered, outcome;
  } cases[] = {
      {false, "0401 0050 0a000001 00", "005a 0050 0a000001", "10.0.0.1:80"},
      {true, "0401 01bb 00000001 6100 612e6200", "005a 01bb 00000001", "a.b:443"},
      {false, "0401 01bb 00000001 00 00", "005a 01bb 00000001", "0.0.0.1:443"},
      {false, "0401 01bb 00000000" + longest + "00", "005a 01bb 00000000", "0.0.0.0:443"},
      {false, "0401 01bb 00000000" + longest + "6600", "", "readUntilNull: data too long"},
      {true, "0401 0050 0a000001 6200", "005d 0050 0a000001", "request rejected"},
      {false, "0402 0050 0a000001 00", "", "command not supported"},
  };
  for (const auto& [guarded, sent, answered, outcome] : cases) {
    // The ff plays the client's first byte after the request; a successful handshake must leave it
    // unread.
    const auto stream = std::make_shared<test::ScriptedStream>(Hex(sent + "ff"));
    BufferedConn conn(stream);
    const Result<Request> request = ServerHandshake(conn, guarded ? &users : nullptr);
    EXPECT_THAT(request ? request->target.ToString() : request.error().text(),
                testing::StartsWith(outcome));
    EXPECT_EQ(stream->written(), Hex(answered)) << outcome;
    EXPECT_TRUE(!request || test::Must(ReadAll(conn, 9)) == Bytes{0xff}) << outcome;
  }
}

}  // namespace
}  // namespace kestrune::socks4
