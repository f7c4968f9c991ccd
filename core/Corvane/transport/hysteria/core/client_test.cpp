#include "core/Corvane/transport/hysteria/core/client.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/hysteria/congestion/brutal.h"
#include "core/Corvane/transport/hysteria/core/protocol.h"
#include "core/runtime/socket.h"
#include "tests/support/hex.h"
#include "tests/support/protocols/hysteria_v1_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::hysteria {
namespace {

using test::Hex;
using test::Loopback;
using test::Must;

TEST(HysteriaBytes, MessagesFollowTheLayout) {
  EXPECT_EQ(Must(EncodeClientHello(1, 2, AsBytes("pw"))),
            Hex("03 0000000000000001 0000000000000002 0002 7077"));
  EXPECT_EQ(Must(EncodeClientRequest(false, "a.b", 443)), Hex("00 0003 612e62 01bb"));
  EXPECT_EQ(Must(EncodeClientRequest(true, "", 0)), Hex("01 0000 0000"));
  const Bytes wire = Hex("00000009 0003 612e62 0035 0000 00 01 0002 6869");
  const UdpMessage message = Must(UdpMessage::Unpack(wire));
  EXPECT_EQ(message.session_id, 9u);
  EXPECT_EQ(message.host, "a.b");
  EXPECT_EQ(message.port, 53);
  EXPECT_EQ(AsText(message.data), "hi");
  EXPECT_EQ(message.Pack(), wire);
  EXPECT_EQ(
      test::ErrorText(UdpMessage::Unpack(Hex("00000009 0003 612e62 0035 0000 00 01 0003 6869"))),
      "invalid data length");
  EXPECT_FALSE(UdpMessage::Unpack(Hex("00000009 0003 612e")));
  EXPECT_FALSE(EncodeClientHello(1, 1, Bytes(65536)));
}

TEST(HysteriaBytes, FragmentsSplitAndJoin) {
  const Bytes data = test::PatternBytes(1000);
  const UdpMessage message{.session_id = 1, .host = "example.com", .port = 53, .data = data};
  EXPECT_EQ(Must(FragUdpMessage(message.Size(), message, 5)).size(), 1u);
  const auto fragments = Must(FragUdpMessage(message.Size() - 1, message, 5));
  const size_t share = message.Size() - 1 - message.HeaderSize();
  ASSERT_EQ(fragments.size(), (data.size() + share - 1) / share);
  for (size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_EQ(fragments[i].frag_id, i);
    EXPECT_EQ(fragments[i].msg_id, 5);
  }
  std::vector<Bytes> packed;
  for (const UdpMessage& fragment : fragments) packed.push_back(fragment.Pack());
  Defragger defragger;
  EXPECT_FALSE(defragger.Feed(Must(UdpMessage::Unpack(packed[1]))));
  EXPECT_FALSE(defragger.Feed(Must(UdpMessage::Unpack(packed[1]))));
  const auto whole = defragger.Feed(Must(UdpMessage::Unpack(packed[0])));
  ASSERT_TRUE(whole);
  EXPECT_EQ(ToBytes(whole->message.data), data);
  EXPECT_EQ(whole->message.frag_count, 1);
  // A fragment of another session starts afresh instead of joining.
  UdpMessage other = Must(UdpMessage::Unpack(packed[1]));
  other.session_id = 2;
  EXPECT_FALSE(defragger.Feed(Must(UdpMessage::Unpack(packed[0]))));
  EXPECT_FALSE(defragger.Feed(other));
  UdpMessage beyond = Must(UdpMessage::Unpack(packed[0]));
  beyond.frag_id = beyond.frag_count;
  EXPECT_FALSE(defragger.Feed(beyond));
  // No room for data, or more than 255 fragments, is an error and not a wrapped field.
  EXPECT_FALSE(FragUdpMessage(message.HeaderSize(), message, 5));
  EXPECT_FALSE(FragUdpMessage(message.HeaderSize() + 3, message, 5));
}

class LoopbackDialer final : public PacketDialer {
 public:
  explicit LoopbackDialer(uint16_t port) : port_(port) {}
  Result<AddrPort> RemoteAddr(const Context&, std::string_view) override { return Loopback(port_); }
  Result<PacketStreamPtr> ListenPacket(const Context&, const AddrPort&) override {
    ++opened;
    return ListenUdp(Loopback());
  }
  std::atomic<int> opened = 0;

 private:
  const uint16_t port_;
};

class HysteriaClient : public testing::Test {
 protected:
  Client& Start(test::HysteriaV1Server::Options server, ClientOptions client = {}) {
    server.auth = ToBytes("pw");
    server_.emplace(std::move(server));
    client.server_addr = "localhost:1";
    client.tls = server_->authority().ClientConfig("localhost");
    client.tls.alpn = {"hysteria"};
    client.quic.datagrams = true;
    client.send_bps = 10'000'000;
    client.recv_bps = 10'000'000;
    if (client.auth.empty()) client.auth = ToBytes("pw");
    client.congestion_factory = [this](uint64_t rate) {
      granted_ = rate;
      return congestion::NewBrutalSender(rate);
    };
    dialer_ = std::make_shared<LoopbackDialer>(server_->port());
    if (client.server_ports == "PORT") {
      client.server_ports = fmt::format("{0},{0}", server_->port());
    }
    client_.emplace(std::move(client));
    return *client_;
  }

  void CarryBoth(Client& client) {
    const StreamPtr stream = Must(client.DialTCP({}, "example.com", 443, dialer_));
    EXPECT_OK(test::CheckEcho(*stream, 1 << 20));
    stream->Close();
    const PacketStreamPtr session = Must(client.DialUDP({}, dialer_));
    const NetAddr to = Must(NetAddr::Parse("[2001:db8::1]:53"));
    EXPECT_OK(test::CheckEcho(*session, to, 1));
    for (int i = 0; i < 3; ++i) EXPECT_OK(test::CheckEcho(*session, to, 3000));
    session->Close();
    EXPECT_EQ(server_->Requests(), std::vector<std::string>{"example.com:443"});
    // Messages in fragments follow one another in their ids, which the server joins them by: the
    // next message never fills a lost fragment's place.
    const std::vector<uint16_t> ids = server_->FragmentedIds();
    ASSERT_EQ(ids.size(), 3u);
    for (size_t i = 1; i < ids.size(); ++i) {
      EXPECT_NE(ids[i], 0);
      EXPECT_LE(static_cast<uint16_t>(ids[i] - ids[i - 1]), 2) << ids[i - 1] << " then " << ids[i];
    }
  }

  std::optional<test::HysteriaV1Server> server_;
  std::shared_ptr<LoopbackDialer> dialer_;
  std::optional<Client> client_;
  uint64_t granted_ = 0;
};

TEST_F(HysteriaClient, CarriesStreamsAndFragmentedDatagramsAtTheGrantedRate) {
  Client& client = Start({.max_recv_bps = 2'000'000});
  CarryBoth(client);
  EXPECT_EQ(granted_, 2'000'000u);
  EXPECT_EQ(dialer_->opened, 1);
  ASSERT_OK(client.Close());
  EXPECT_EQ(test::ErrorText(client.DialTCP({}, "example.com", 443, dialer_)), "closed");
  EXPECT_EQ(test::ErrorText(client.DialUDP({}, dialer_)), "closed");
}

TEST_F(HysteriaClient, CarriesThemUnderXPlusAndTheVideoCallDisguise) {
  const auto xplus = std::make_shared<XPlusObfuscator>(ToBytes("obfs"));
  CarryBoth(Start({.obfs = xplus}, {.obfuscator = xplus}));
  CarryBoth(Start({.wechat = true}, {.protocol = "wechat-video"}));
}

TEST_F(HysteriaClient, KeepsItsConnectionWhileItHopsFromSocketToSocket) {
  Client& client =
      Start({}, {.server_ports = "PORT", .hop_interval = std::chrono::milliseconds(40)});
  const StreamPtr stream = Must(client.DialTCP({}, "example.com", 443, dialer_));
  // Busy for a while, and across four moves at least, however late a loaded machine's timer makes
  // them.
  const TimePoint busy = After(std::chrono::milliseconds(400));
  const TimePoint until = After(test::kPatience);
  while ((Now() < busy || dialer_->opened < 5) && Now() < until) {
    ASSERT_OK(test::CheckEcho(*stream, 20'000));
  }
  EXPECT_GE(dialer_->opened, 5);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// The target answers only after the client, which has said all that it had to, has moved a few
// times: the server can reach it only at an address that it has heard from since.
TEST_F(HysteriaClient, HearsAnAnswerThatComesAfterItHasMovedOn) {
  const test::TcpServer late([](const StreamPtr& conn) {
    if (!test::ReadText(*conn, 3)) return;
    (void)Sleep(Context(), std::chrono::milliseconds(400));
    (void)conn->Write(AsBytes("late"));
  });
  quic::Config quic;
  quic.max_idle_timeout = std::chrono::seconds(3);
  Client& client =
      Start({.relay = true},
            {.server_ports = "PORT", .quic = quic, .hop_interval = std::chrono::milliseconds(40)});
  const StreamPtr stream = Must(client.DialTCP({}, "127.0.0.1", late.port(), dialer_));
  ASSERT_OK(stream->Write(AsBytes("ask")));
  EXPECT_EQ(Must(test::ReadText(*stream, 4)), "late");
  EXPECT_GE(dialer_->opened, 5);
}

// Each side's stream ends on the other as it was ended: a FIN as the end, an abort as a reset.
TEST_F(HysteriaClient, EndsCrossAsTheyWereMade) {
  const auto served = std::make_shared<Channel<StreamPtr>>(1);
  Client& client = Start({.served = served});
  EXPECT_OK(test::CheckEndsCrossEitherWay(
      [&] { return client.DialTCP({}, "example.com", 443, dialer_); }, *served));
  ASSERT_OK(client.Close());
}

TEST_F(HysteriaClient, TellsARefusalAndAnUnknownCarrier) {
  Client& client = Start({}, {.auth = ToBytes("wrong")});
  EXPECT_EQ(test::ErrorText(client.DialTCP({}, "example.com", 443, dialer_)),
            "auth error: wrong password");
  Client& faketcp = Start({}, {.protocol = "faketcp"});
  EXPECT_EQ(test::ErrorText(faketcp.DialTCP({}, "example.com", 443, dialer_)),
            "faketcp is not supported on this platform");
  Client& other = Start({}, {.protocol = "tcp"});
  EXPECT_EQ(test::ErrorText(other.DialUDP({}, dialer_)), "unsupported protocol: tcp");
}

TEST_F(HysteriaClient, FastOpenWritesBeforeTheAnswer) {
  Client& client = Start({}, {.fast_open = true});
  const StreamPtr stream = Must(client.DialTCP({}, "example.com", 443, dialer_));
  EXPECT_OK(test::CheckEcho(*stream, 100'000));
}

TEST_F(HysteriaClient, CloseEndsADialThatWaitsForTheServer) {
  // A server that never answers: the socket swallows everything.
  const PacketStreamPtr silent = Must(ListenUdp(Loopback()));
  dialer_ = std::make_shared<LoopbackDialer>(silent->LocalAddr().port());
  ClientOptions options;
  options.server_addr = "localhost:1";
  options.quic.datagrams = true;
  options.send_bps = options.recv_bps = 1;
  Client client(std::move(options));
  std::optional<Result<StreamPtr>> dialed;
  std::thread dial([&] { dialed = client.DialTCP({}, "example.com", 443, dialer_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_OK(client.Close());
  dial.join();
  ASSERT_TRUE(dialed);
  EXPECT_FALSE(*dialed);
}

}  // namespace
}  // namespace kestrune::hysteria
