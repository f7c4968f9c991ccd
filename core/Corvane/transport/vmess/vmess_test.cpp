#include "core/Corvane/transport/vmess/body.h"
#include "core/Corvane/transport/vmess/client.h"
#include "core/Corvane/transport/vmess/service.h"
#include "core/runtime/pipe.h"
#include "core/wire/framing/preamble.h"
#include "tests/support/framing/clock_at.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::vmess {
namespace {

using namespace test;

constexpr char kUuid[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr int64_t kRecordedAt = 1798290746;

NetAddr Target() { return NetAddr::FromHost("example.com", 80); }

Result<Request> Accept(Service& service, ByteView wire) {
  return service.Accept(std::make_shared<ScriptedStream>(wire));
}

Decoder Server(int alter_id) {
  return [alter_id](StreamPtr in) -> Result<StreamPtr> {
    Service service({{"other", "other"}, {"user", kUuid, alter_id}});
    const Request request = TRY(service.Accept(in));
    EXPECT_EQ(request.user, "user");
    EXPECT_EQ(request.destination, Target());
    return request.packets ? DescribePackets(request.packets) : request.stream;
  };
}

Instruction RecordedInstruction(uint8_t options) {
  return {.iv = ToKey(Hex("000102030405060708090a0b0c0d0e0f")),
          .key = ToKey(Hex("101112131415161718191a1b1c1d1e1f")),
          .response_check = 0x5a,
          .options = options,
          .security = Security::kAesGcm};
}

TEST(Vmess, ServesARecordedRequestOnceAndOnlyInTime) {
  const Bytes wire =
      Hex("147dd52809292a595aa12651c4e048e8 7526a79b1f3a68eb551489525f52a7aac33b a0a1a2a3a4a5a6a7"
          "674b9fa9a7744a8498e3acd7c0a473d562a5330c1c42bca0e39835c4b061c693368593193b"
          "7213131963d16f53552826f9ec6aeca28ed69659c76ab454c1bb9e0dee7368fd9e50a31c"
          "195b c76e58df1d1b6686ac14fce9bcc0f768b9c8beb10f 0000000000000000"
          "c665 6334ec174d7c6cd918a0ee0a87d3d8a9 0000000000");
  Service service({User{"user", kUuid}});
  for (const int skew : {-140, 140}) {
    const ClockAt clock(kRecordedAt + skew);
    EXPECT_EQ(ErrorText(Accept(service, wire)), "vmess: bad timestamp");
  }
  const ClockAt clock(kRecordedAt - 100);
  EXPECT_OK(CheckDecoder(Server(0), wire, AsBytes("hello")));
  EXPECT_OK(Accept(service, wire));
  EXPECT_EQ(ErrorText(Accept(service, wire)), "vmess: replayed request");
}

TEST(Vmess, ReadsARecordedResponse) {
  const Instruction instruction = RecordedInstruction(kChunked | kMaskedLength | kGlobalPadding);
  const Decoder client = [&](StreamPtr in) -> Result<StreamPtr> {
    const auto read = [&](BufferedConn& conn) {
      std::optional<crypto::KeyStream> unused;
      return PeekResponse(conn, instruction, unused);
    };
    return NewBody(WithPreamble(in, {.read = read}), instruction, Side::kClient, nullptr);
  };
  Bytes wire =
      Hex("9bdfb1639712b6a6348d0087b8d1af379ecf 68afb5ebda5d6e4dc9c0f1e136aaf13fa36c72e1"
          "93d8 68cc48dfb6f4991ff32ae8183c05fc12b7578da7c1");
  Append(wire, Bytes(26));
  EXPECT_OK(CheckDecoder(client, wire, AsBytes("hello")));
}

TEST(Vmess, SealsLengthsAsRecorded) {
  const auto wire = std::make_shared<ScriptedStream>();
  const Instruction sealed = RecordedInstruction(kChunked | kMaskedLength | kAuthenticatedLength);
  ASSERT_OK(NewBody(wire, sealed, Side::kClient, nullptr)->Write(AsBytes("hello")));
  EXPECT_EQ(wire->written(), Hex("a81f0b658605d9d5ea01c3c19e40bfac7f0c"
                                 "c76e58df1d1b6686ac14fce9bcc0f768b9c8beb10f"));
}

TEST(Vmess, EveryCipherAndHeaderSurvivesAnyDelivery) {
  const LeakCheck leaks;
  const ClientOptions cases[] = {
      {kUuid, "auto"},
      {kUuid, "aes-128-gcm", 1, true},
      {kUuid, "chacha20-poly1305", 0, false, true},
      {kUuid, "chacha20-poly1305", 0, true, true},
      {kUuid, "aes-128-cfb"},
      {kUuid, "aes-128-cfb", 1},
      {kUuid, "none"},
  };
  for (const ClientOptions& options : cases) {
    SCOPED_TRACE(fmt::format("{}, alter id {}", options.security, options.alter_id));
    const Client client = Must(Client::New(options));
    for (const Command command : {Command::kTcp, Command::kUdp}) {
      const auto wire = std::make_shared<ScriptedStream>();
      const StreamPtr stream = Must(client.DialConn(wire, command, Target()));
      for (const std::string_view text : {"", "one", "two"})
        ASSERT_OK(stream->Write(AsBytes(text)));
      ASSERT_OK(stream->CloseWrite());
      const ByteView plain =
          AsBytes(command == Command::kTcp ? "onetwo" : "example.com:80=one;example.com:80=two;");
      EXPECT_OK(CheckDecoder(Server(options.alter_id), wire->written(), plain));
      // Padding is outside the seals.
      if (options.security != "none" && options.security != "aes-128-cfb" &&
          !options.global_padding) {
        EXPECT_OK(CheckTamperProof(Server(options.alter_id), wire->written(), plain));
      }
    }

    auto [near, far] = Pipe();
    Spawn([far = far, options] { Echo(Must(Server(options.alter_id)(far))); });
    const StreamPtr stream = Must(client.DialConn(near, Command::kTcp, Target()));
    EXPECT_OK(CheckEcho(*stream, 400'000));
  }
}

// A stream that broke, as a relay's does whose other side was reset, ends without the empty chunk
// and resets the connection beneath, so that the peer takes what came for no whole, either way
// round; one that ends in order sends the empty chunk.
TEST(Vmess, PassesAnAbortToTheConnectionBeneath) {
  const LeakCheck leaks;
  for (const std::string_view security : {"auto", "aes-128-cfb", "none"}) {
    const Client client = Must(Client::New({kUuid, std::string(security)}));
    for (const bool from_client : {false, true}) {
      for (const bool broke : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} {}", security, from_client, broke));
        auto [near, far] = TcpPair();
        const StreamPtr dialled = Must(client.DialConn(near, Command::kTcp, Target()));
        ASSERT_OK(dialled->Write(AsBytes("hi")));
        const StreamPtr served = Must(Server(0)(far));
        EXPECT_EQ(Must(ReadText(*served, 2)), "hi");
        ASSERT_OK(served->Write(AsBytes("ok")));
        EXPECT_EQ(Must(ReadText(*dialled, 2)), "ok");
        EXPECT_OK(CheckEndReaches(from_client ? *dialled : *served,
                                  from_client ? *served : *dialled,
                                  broke ? Ending::kAbort : Ending::kCloseWrite));
        dialled->Close();
        served->Close();
      }
    }
  }
}

TEST(Vmess, RefusesStrangersLegacyReplaysAndUnknownCiphers) {
  const auto record = [](const ClientOptions& options) {
    const auto wire = std::make_shared<ScriptedStream>();
    Must(Must(Must(Client::New(options)).DialConn(wire, Command::kTcp, Target()))->Write({}));
    return wire->written();
  };
  Service service({{"legacy", kUuid, 2}, {"modern", "modern"}});
  EXPECT_EQ(ErrorText(Accept(service, record({"stranger", "auto"}))), "vmess: unknown user");
  EXPECT_EQ(ErrorText(Accept(service, record({"modern", "auto", 1}))), "vmess: unknown user");
  const Bytes legacy = record({kUuid, "auto", 1});
  EXPECT_OK(Accept(service, legacy));
  EXPECT_EQ(ErrorText(Accept(service, legacy)), "vmess: replayed request");
  {
    const ClockAt later(ntp::UnixSeconds() + 200);
    EXPECT_EQ(ErrorText(Accept(service, legacy)), "vmess: unknown user");
    EXPECT_OK(Accept(service, record({kUuid, "auto", 1})));
  }
  EXPECT_EQ(ErrorText(Client::New({kUuid, "rc4"})), "vmess: unsupported security type: rc4");
}

}  // namespace
}  // namespace kestrune::vmess
