#include "core/Corvane/transport/gost/relay.h"

#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::gost {
namespace {

using test::Faults;
using test::Hex;
using test::Must;
using test::ScriptedStream;

constexpr std::string_view kSuccess = "01 00 00 03 616263";

// Hands out one scripted connection, as the way to the relay server.
class ScriptedDialer final : public Dialer {
 public:
  explicit ScriptedDialer(ByteView input, Faults faults = {})
      : wire(std::make_shared<ScriptedStream>(input)), faults_(faults) {}

  Result<StreamPtr> DialContext(const Context&, std::string_view network,
                                const NetAddr& address) override {
    EXPECT_EQ(network, "tcp");
    dialled = address;
    return WithFaults(wire, faults_);
  }
  Result<PacketStreamPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                       const AddrPort&) override {
    return Fail("not here");
  }

  const std::shared_ptr<ScriptedStream> wire;
  NetAddr dialled;

 private:
  const Faults faults_;
};

const NetAddr kTarget = Must(NetAddr::Parse("1.2.3.4:443"));

struct RequestCase {
  RelayOption option;
  std::string_view request;
};

TEST(GostRelay, SendsTheRequestsOfTheLayout) {
  const RequestCase cases[] = {
      {{.server = "relay", .port = 8080}, "01 01 000f 02 0007 01 01020304 01bb 04 0002 0000"},
      {{.server = "relay", .port = 8080, .username = "u", .password = "p"},
       "01 01 0016 01 0004 01 75 01 70 02 0007 01 01020304 01bb 04 0002 0000"},
      {{.server = "relay", .port = 8080, .forward = true}, "01 01 0005 04 0002 0000"},
  };
  for (const RequestCase& c : cases) {
    const auto base = std::make_shared<ScriptedDialer>(Hex(kSuccess));
    const StreamPtr conn = Must(NewRelayDialer(base, c.option)->DialContext({}, "tcp", kTarget));
    EXPECT_EQ(base->wire->written(), Hex(c.request));
    EXPECT_EQ(base->dialled, NetAddr::FromHost("relay", 8080));
    EXPECT_EQ(base->wire->unread(), 0);  // the response's features are consumed
    EXPECT_OK(conn->Write(AsBytes("x")));
    EXPECT_EQ(base->wire->written().back(), 'x');
  }
}

TEST(GostRelay, EncodesTargets) {
  EXPECT_EQ(Must(EncodeRelayAddr("[::ffff:10.0.0.1]:53")), Hex("01 0a000001 0035"));
  EXPECT_EQ(Must(EncodeRelayAddr("[2001:db8::1]:80")),
            Hex("04 20010db8000000000000000000000001 0050"));
  EXPECT_EQ(Must(EncodeRelayAddr("example.com:0")), Hex("03 0b 6578616d706c652e636f6d 0000"));
  const std::pair<std::string, std::string_view> refusals[] = {
      {std::string(256, 'a') + ":1", "relay target host too long"},
      {"example.com:65536", "invalid relay target port in \"example.com:65536\""},
      {"example.com:http", "invalid relay target port in \"example.com:http\""},
  };
  for (const auto& [target, error] : refusals) {
    const Result<Bytes> encoded = EncodeRelayAddr(target);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().text(), error);
  }
  EXPECT_THAT(EncodeRelayAddr("no port").error().text(),
              testing::StartsWith("invalid relay target address \"no port\": "));
  EXPECT_EQ(EncodeRelayRequest(1, "", 0, std::string(256, 'u'), "").error().text(),
            "gost relay username or password too long");
}

TEST(GostRelay, ReportsTheServersRefusals) {
  const std::pair<std::string_view, std::string_view> answers[] = {
      {"01 06 0000", "gost relay connect failed with status 0x06 (host unreachable)"},
      {"01 02 0000", "gost relay connect failed with status 0x02 (unauthorized)"},
      {"01 09 0000", "gost relay connect failed with status 0x09 (unknown)"},
      {"02 00 0000", "gost relay bad version: 2"},
  };
  for (const auto& [answer, error] : answers) {
    const auto base = std::make_shared<ScriptedDialer>(Hex(answer));
    const Result<StreamPtr> conn =
        NewRelayDialer(base, {.server = "relay", .port = 1})->DialContext({}, "tcp", kTarget);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), error);
    EXPECT_TRUE(base->wire->closed());
  }
}

TEST(GostRelay, ReadsAResponseByteByByteAndFailsOneCutAnywhere) {
  const Bytes answer = Hex(kSuccess);
  for (size_t cut = 0; cut <= answer.size(); ++cut) {
    const Faults faults{.max_read = 1, .cut_at = cut == answer.size() ? test::kNever : cut};
    const auto base = std::make_shared<ScriptedDialer>(answer, faults);
    const Result<StreamPtr> conn =
        NewRelayDialer(base, {.server = "relay", .port = 1})->DialContext({}, "tcp", kTarget);
    EXPECT_EQ(conn.has_value(), cut == answer.size()) << cut;
  }
}

TEST(GostRelay, NeedsAServerAndAPort) {
  const auto base = std::make_shared<ScriptedDialer>(Hex(kSuccess));
  for (const RelayOption& option :
       {RelayOption{.port = 1}, RelayOption{.server = "relay"}, RelayOption{}}) {
    const Result<StreamPtr> conn = NewRelayDialer(base, option)->DialContext({}, "tcp", kTarget);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "gost relay server and port are required");
  }
  // Forwarding without a server makes the target the relay.
  const StreamPtr conn =
      Must(NewRelayDialer(base, {.forward = true})->DialContext({}, "tcp", kTarget));
  EXPECT_EQ(base->dialled, kTarget);
  EXPECT_EQ(NewRelayDialer(base, {.forward = true})->DialContext({}, "udp", kTarget).error().text(),
            "gost relay only supports tcp dial, got udp");
}

TEST(GostRelay, FramesTheDatagramsOfAnAssociation) {
  const AddrPort target = Must(AddrPort::Parse("[2001:db8::1]:53"));
  Bytes input = Hex(kSuccess);
  Append(input, Hex("0003 616263 0000"));
  Append(input, Hex("0258"));
  Append(input, Bytes(600, 7));
  const auto base = std::make_shared<ScriptedDialer>(input, Faults{.max_read = 1});
  const PacketStreamPtr packets = Must(
      NewRelayDialer(base, {.server = "relay", .port = 1})->ListenPacket({}, "udp", "", target));
  EXPECT_EQ(base->wire->written(),
            Hex("01 81 001b 02 0013 04 20010db8000000000000000000000001 0035 04 0002 0001"));
  EXPECT_OK(packets->WriteTo(Bytes(10, 1), target));
  EXPECT_EQ(ToBytes(ByteView(base->wire->written()).last(12)), Hex("000a 01010101010101010101"));
  EXPECT_EQ(packets->WriteTo({}, Must(AddrPort::Parse("192.0.2.1:53"))).error().text(),
            "gost relay udp association is bound to [2001:db8::1]:53, got 192.0.2.1:53");
  EXPECT_EQ(packets->WriteTo(Bytes(65536), target).error().text(),
            "gost relay udp packet too large: 65536");
  for (const size_t size : {3, 0, 600}) {
    const Packet packet = Must(packets->ReadPacket());
    EXPECT_EQ(packet.data.size(), size);
    EXPECT_EQ(packet.addr, NetAddr(target));
  }
  EXPECT_FALSE(packets->ReadPacket());
  EXPECT_EQ(NewRelayDialer(base, {.server = "relay", .port = 1})
                ->ListenPacket({}, "udp", "", {})
                .error()
                .text(),
            "gost relay udp target address is required");
}

}  // namespace
}  // namespace kestrune::gost
