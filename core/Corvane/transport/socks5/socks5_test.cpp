#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/transport/socks5/handshake.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::socks5 {
namespace {

using test::ErrorText;
using test::Hex;
using test::Must;
using test::ScriptedStream;

TEST(SocksAddr, EncodesAndReadsEachKind) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"1.2.3.4:80", "01 01020304 0050", "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:80", "01 01020304 0050", "1.2.3.4:80"},
      {"[2001:db8::1]:443", "04 20010db8000000000000000000000001 01bb", "[2001:db8::1]:443"},
      {"a.b:65535", "03 03 612e62 ffff", "a.b:65535"},
  };
  for (const auto& [text, hex, read] : cases) {
    EXPECT_EQ(ToBytes(Must(Addr::From(Must(ParseAddr(text)))).bytes()), Hex(hex));
    ScriptedStream stream(Hex(std::string(hex) + "aa"));
    EXPECT_EQ(Must(ReadAddr(stream)).ToString(), read);
    EXPECT_EQ(stream.unread(), 1);
  }
  EXPECT_OK(ParseAddr(std::string(255, 'a') + ":1"));
  EXPECT_FALSE(ParseAddr(std::string(256, 'a') + ":1"));
  EXPECT_FALSE(ParseAddr("a.b:65536"));
}

TEST(SocksAddr, DatagramHeaders) {
  Buffer datagram = Must(EncodeUDPPacket(Must(ParseAddr("127.0.0.1:53")), AsBytes("abc")));
  EXPECT_EQ(ToBytes(datagram), Hex("000000 01 7f000001 0035 616263"));
  EXPECT_EQ(Must(DecodeUDPPacket(datagram)).ToString(), "127.0.0.1:53");
  EXPECT_EQ(AsText(datagram), "abc");

  const std::pair<const char*, const char*> refused[] = {
      {"00000001", "insufficient length of packet"},
      {"000100 01 7f000001 0035", "reserved fields should be zero"},
      {"000001 01 7f000001 0035", "discarding fragmented payload"},
      {"000000 01 7f000001 00", "failed to read UDP header"},
      {"000000 03 ff 6162", "failed to read UDP header"},
  };
  for (const auto& [hex, error] : refused) {
    datagram = Buffer::CopyOf(Hex(hex));
    EXPECT_EQ(ErrorText(DecodeUDPPacket(datagram)), error);
  }
}

TEST(Socks5Server, AnswersEachClientAsItDeserves) {
  const auth::Authenticator users({auth::AuthUser{"u", "p"}});
  const std::string connect = "050100 01 0a000001 0050";
  const std::string granted = "050000 01 7f000001 0001";
  const struct {
    bool guarded;
    std::string sent, answered, outcome;
  } cases[] = {
      {false, "05020002" + connect, "0500" + granted, "user "},
      {false, "050102 01 0178 0179" + connect, "0502 0100" + granted, "user x"},
      {true, "050100 01 0175 0170" + connect, "0502 0100" + granted, "user u"},
      {true, "050102 01 0175 0171" + connect, "0502 0101", "auth failed"},
      {true, "050102 01 0175 00" + connect, "0502 0101", "auth failed"},
      {true, "050102 01 00" + connect, "0502 0101", "auth failed"},
      {false, "050100 050200 01 0a000001 0050", "0500", "SOCKS error: 7"},
      {false, "050100 050100 05", "0500", "SOCKS error: 8"},
  };
  for (const auto& [guarded, sent, answered, outcome] : cases) {
    const auto stream = std::make_shared<ScriptedStream>(Hex(sent));
    const Result<Request> request =
        ServerHandshake(*test::WithFaults(stream, {.max_read = 1}), guarded ? &users : nullptr);
    EXPECT_EQ(request ? "user " + request->user : request.error().text(), outcome) << sent;
    EXPECT_EQ(stream->written(), Hex(answered)) << sent;
  }
}

TEST(Socks5Client, ReportsEveryRefusal) {
  const NetAddr target = Must(ParseAddr("a.b:80"));
  const auth::AuthUser login{"u", "p"};
  const std::tuple<const char*, const auth::AuthUser*, const char*> cases[] = {
      {"0502 0100 050000 01 00000000 0000", &login, "<ok>"},
      {"0500 050500 01 00000000 0000", nullptr, "SOCKS error: 5"},
      {"0502 0101", &login, "rejected username/password"},
      {"0502", nullptr, "auth failed"},
      {"05ff", nullptr, "SOCKS need auth"},
      {"0400", nullptr, "SOCKS version error"},
  };
  for (const auto& [answer, user, outcome] : cases) {
    ScriptedStream stream(Hex(answer));
    EXPECT_EQ(ErrorText(ClientHandshake(stream, target, Command::kConnect, user)), outcome);
  }
}

TEST(Socks5Client, SendsNothingWhoseLengthWouldWrap) {
  const std::string too_long(256, 'a');
  const auth::AuthUser login{"u", too_long};
  ScriptedStream stream(Hex("0502 0100 050000 01 00000000 0000"));
  EXPECT_FALSE(ClientHandshake(stream, NetAddr::FromHost("a.b", 80), Command::kConnect, &login));
  EXPECT_FALSE(
      ClientHandshake(stream, NetAddr::FromHost(too_long, 80), Command::kConnect, nullptr));
  EXPECT_TRUE(stream.written().empty());
}

}  // namespace
}  // namespace kestrune::socks5
