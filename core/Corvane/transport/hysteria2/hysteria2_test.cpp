// Our client against our server over loopback, and their bytes against the published layouts.
#include <gtest/gtest.h>

#include <set>

#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "core/Corvane/transport/hysteria2/client.h"
#include "core/Corvane/transport/hysteria2/protocol.h"
#include "core/Corvane/transport/hysteria2/server.h"
#include "core/runtime/channel.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/runtime/timer.h"
#include "core/wire/http3/client.h"
#include "core/wire/http3/server.h"
#include "core/wire/quic/errors.h"
#include "core/wire/quic/varint.h"
#include "platform/this_process.h"
#include "tests/support/hex.h"
#include "tests/support/quic/fake_connection.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::hysteria2 {
namespace {

using test::Hex;
using test::Loopback;
using test::Must;

TEST(Hysteria2Bytes, TcpRequestAndResponseFollowTheLayout) {
  const Bytes request = EncodeTcpRequest("example.com:443");
  ByteReader reader(request);
  EXPECT_EQ(ToBytes(Must(reader.Take(2))), Hex("4401"));
  EXPECT_EQ(Must(quic::ReadVarint(reader)), 15u);
  EXPECT_EQ(AsText(Must(reader.Take(15))), "example.com:443");
  const uint64_t padding = Must(quic::ReadVarint(reader));
  EXPECT_GE(padding, 64u);
  EXPECT_LT(padding, 512u);
  EXPECT_EQ(reader.remaining(), padding);

  const Bytes response = EncodeTcpResponse({.ok = false, .message = "refused"});
  ByteReader back(response);
  EXPECT_EQ(Must(back.U8()), 1);
  EXPECT_EQ(Must(quic::ReadVarint(back)), 7u);
  EXPECT_EQ(AsText(Must(back.Take(7))), "refused");
  const uint64_t response_padding = Must(quic::ReadVarint(back));
  EXPECT_GE(response_padding, 128u);
  EXPECT_EQ(back.remaining(), response_padding);
}

TEST(Hysteria2Bytes, UdpMessagesParseAndFragment) {
  const Bytes wire = Hex("00000007 0000 00 01 0a 312e322e332e343a3533 6869");
  const UdpMessage message = Must(UdpMessage::Parse(wire));
  EXPECT_EQ(message.session_id, 7u);
  EXPECT_EQ(message.address, "1.2.3.4:53");
  EXPECT_EQ(AsText(message.payload), "hi");
  EXPECT_EQ(message.Encode(), wire);
  // No payload, an empty address, a short header.
  for (const std::string_view bad : {"00000007 0000 00 01 0a 312e322e332e343a3533",
                                     "00000007 0000 00 01 00 68", "00000007 0000 00"}) {
    EXPECT_FALSE(UdpMessage::Parse(Hex(bad))) << bad;
  }

  Bytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  const UdpMessage big{.session_id = 1, .address = "example.com:53", .payload = payload};
  EXPECT_EQ(Must(Fragment(big, big.HeaderSize() + payload.size())).size(), 1u);
  const std::vector<Bytes> pieces = Must(Fragment(big, 1200));
  const size_t share = 1200 - big.HeaderSize();
  ASSERT_EQ(pieces.size(), (payload.size() + share - 1) / share);
  std::vector<UdpMessage> parsed;
  for (const Bytes& piece : pieces) parsed.push_back(Must(UdpMessage::Parse(piece)));
  EXPECT_NE(parsed[0].packet_id, 0);
  // No two of 65,535 packets in a row share an id, which would let a packet's fragment fill the
  // place of one lost from another.
  std::set<uint16_t> ids;
  for (int i = 0; i < 65535; ++i) {
    ids.insert(Must(UdpMessage::Parse(Must(Fragment(big, 1200)).front())).packet_id);
  }
  EXPECT_EQ(ids.size(), 65535u);
  EXPECT_FALSE(ids.contains(0));
  // Any order joins; a duplicate is ignored.
  Defragger defragger;
  EXPECT_FALSE(defragger.Feed(parsed[2]));
  EXPECT_FALSE(defragger.Feed(parsed[0]));
  EXPECT_FALSE(defragger.Feed(parsed[0]));
  const auto whole = defragger.Feed(parsed[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, payload);
  EXPECT_EQ(whole->address, "example.com:53");
  // Another packet id abandons the one in progress; an id past the count is dropped.
  EXPECT_FALSE(defragger.Feed(parsed[0]));
  UdpMessage other = parsed[1];
  other.packet_id ^= 1;
  EXPECT_FALSE(defragger.Feed(other));
  EXPECT_FALSE(defragger.Feed(parsed[1]));
  EXPECT_FALSE(defragger.Feed(parsed[2]));
  UdpMessage beyond = parsed[0];
  beyond.fragment_id = beyond.fragment_count;
  EXPECT_FALSE(defragger.Feed(beyond));
  // No room for a byte of payload, or more than 255 fragments: refused, not wrapped, as a message
  // too long, which loses that datagram alone.
  for (const size_t room : {size_t{0}, size_t{10}}) {
    const Result<std::vector<Bytes>> refused = Fragment(big, big.HeaderSize() + room);
    EXPECT_TRUE(!refused && refused.error().Is(kErrMessageTooLong)) << room;
  }
}

// The path may shrink between the look at its room and the send: the message goes in the fragments
// that fit then, and the datagram that could not be sent is no failure of the way it takes.
TEST(Hysteria2Bytes, AMessageGoesWholeThoughThePathShrinksAsItIsSent) {
  Bytes payload(1000, 'p');
  const UdpMessage message{.session_id = 1, .address = "example.com:53", .payload = payload};
  test::FakeQuicConnection connection(1200);
  connection.ShrinkBeforeNextSend(600);
  ASSERT_OK(SendUdpMessage(connection, message, 1200));
  Defragger defragger;
  std::optional<Defragger::Whole> whole;
  for (const Bytes& datagram : connection.Datagrams()) {
    EXPECT_LE(datagram.size(), 600u);
    whole = defragger.Feed(Must(UdpMessage::Parse(datagram)));
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, payload);
}

TEST(Hysteria2Bytes, RatesFollowTheNegotiation) {
  EXPECT_EQ(ClientSendRate("auto", 1000), 0u);
  EXPECT_EQ(ClientSendRate("0", 1000), 1000u);
  EXPECT_EQ(ClientSendRate("500", 1000), 500u);
  EXPECT_EQ(ClientSendRate("5000", 1000), 1000u);
  EXPECT_EQ(ClientSendRate("500", 0), 0u);
  EXPECT_EQ(ClientSendRate("junk", 1000), 1000u);
  EXPECT_EQ(ServerSendRate(800, 0), 800u);
  EXPECT_EQ(ServerSendRate(800, 500), 500u);
  EXPECT_EQ(ServerSendRate(0, 500), 0u);
}

// The request that logs a client in with the password given.
http3::Request Login(std::string_view password) {
  http3::Request login;
  login.head.method = "POST";
  login.head.target = "/auth";
  login.head.host = "hysteria";
  login.head.headers.Add("Hysteria-Auth", std::string(password));
  return login;
}

// A server on loopback whose streams and datagrams echo, and a client for it.
class Pair : public testing::Test {
 protected:
  void Start(hysteria::ObfuscatorPtr obfs = nullptr) {
    PacketStreamPtr packets = Must(ListenUdp(Loopback()));
    port_ = packets->LocalAddr().port();
    if (obfs) packets = std::make_shared<hysteria::ObfsPacketStream>(packets, obfs);
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = {"h3"};
    quic::Config config;
    config.datagrams = true;
    listener_ = Must(quic::Listen(packets, tls, config));
    options_.authenticate = [](std::string_view credential) -> std::optional<std::string> {
      if (credential == "secret") return "alice";
      return std::nullopt;
    };
    if (!options_.on_stream) {
      options_.on_stream = [this](const std::string& user, StreamPtr stream, const NetAddr& to) {
        users_.push_back(user);
        targets_.push_back(to);
        test::Echo(stream);
      };
    }
    options_.on_datagram = [](ServerDatagram datagram) {
      (void)datagram.reply(datagram.payload, datagram.destination);
    };
    tasks_.Spawn([this] { ServeListener(*listener_, options_, tasks_.context()); });
    obfs_ = obfs;
  }

  ClientPtr Client(std::string password) {
    ClientOptions options;
    options.password = std::move(password);
    options.dial = [this](const Context& ctx) -> Result<quic::ConnectionPtr> {
      PacketStreamPtr socket = TRY(ListenUdp(Loopback()));
      if (obfs_) socket = std::make_shared<hysteria::ObfsPacketStream>(socket, obfs_);
      tls::ClientConfig tls = authority_.ClientConfig("localhost");
      tls.alpn = {"h3"};
      quic::Config config;
      config.datagrams = true;
      return quic::Dial(ctx, socket, Loopback(port_), tls, config);
    };
    return hysteria2::Client::New(std::move(options));
  }

  // A connection of the test's own HTTP/3 client, which speaks to the server as a prober would.
  quic::ConnectionPtr Prober(bool datagrams = false, Duration keep_alive = {}) {
    PacketStreamPtr socket = Must(ListenUdp(Loopback()));
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    quic::Config config;
    config.datagrams = datagrams;
    config.keep_alive_period = keep_alive;
    return Must(quic::Dial({}, socket, Loopback(port_), tls, config));
  }

  void CarryBoth() {
    const ClientPtr client = Client("secret");
    const StreamPtr stream = Must(client->DialConn({}, "example.com:443"));
    EXPECT_OK(test::CheckEcho(*stream, 1 << 20));
    stream->Close();
    const PacketStreamPtr session = Must(client->ListenPacket({}));
    const NetAddr to = Must(NetAddr::Parse("[2001:db8::1]:53"));
    for (const size_t size : {size_t{1}, size_t{1000}, size_t{3000}}) {
      const Bytes payload(size, static_cast<uint8_t>(size));
      ASSERT_OK(session->WriteTo(payload, to));
      session->SetReadDeadline(After(std::chrono::seconds(5)));
      const Packet back = Must(session->ReadPacket());
      EXPECT_EQ(back.addr, to);
      EXPECT_EQ(Bytes(back.data.begin(), back.data.end()), payload);
    }
    session->Close();
    // A session that waits for a datagram hears of the end of its connection at once.
    const PacketStreamPtr waiting = Must(client->ListenPacket({}));
    TaskGroup reader;
    reader.Spawn([&] {
      waiting->SetReadDeadline(After(std::chrono::seconds(20)));
      EXPECT_TRUE(test::FailedWith(waiting->ReadPacket(), kErrClosed));
    });
    const TimePoint closed = Now();
    client->Close();
    reader.Wait();
    EXPECT_LT(Now() - closed, std::chrono::seconds(5));
    EXPECT_TRUE(test::FailedWith(client->DialConn({}, "example.com:443"), kErrClientClosed));
    EXPECT_EQ(users_, std::vector<std::string>{"alice"});
    EXPECT_EQ(targets_, std::vector<NetAddr>{NetAddr::FromHost("example.com", 443)});
  }

  void TearDown() override {
    if (listener_) listener_->Close();
    tasks_.Close();
  }

  const test::TestAuthority authority_;
  ServerOptions options_;
  uint16_t port_ = 0;
  hysteria::ObfuscatorPtr obfs_;
  quic::ListenerPtr listener_;
  std::vector<std::string> users_;
  std::vector<NetAddr> targets_;
  TaskGroup tasks_;
};

TEST_F(Pair, CarriesStreamsAndFragmentedDatagrams) {
  Start();
  CarryBoth();
}

TEST_F(Pair, CarriesThemUnderSalamander) {
  Start(std::make_shared<hysteria::SalamanderObfuscator>(ToBytes("pass")));
  CarryBoth();
}

// Each side's stream ends on the other as it was ended: a FIN as the end, an abort as a reset.
TEST_F(Pair, EndsCrossAsTheyWereMade) {
  // The server's tasks may outlive the test's body.
  const auto served = std::make_shared<Channel<StreamPtr>>(1);
  options_.on_stream = [served](const std::string&, StreamPtr stream, const NetAddr&) {
    (void)served->TrySend(std::move(stream));
  };
  Start();
  const ClientPtr client = Client("secret");
  EXPECT_OK(test::CheckEndsCrossEitherWay([&] { return client->DialConn({}, "example.com:443"); },
                                          *served));
  client->Close();
}

// A stream whose reader has stopped, as a paused download's, fills its own window and holds no
// other stream of the connection back, either way.
TEST_F(Pair, AStreamThatIsNotReadHoldsNoOther) {
  const auto served = std::make_shared<Channel<StreamPtr>>(1);
  options_.on_stream = [served](const std::string&, StreamPtr stream, const NetAddr&) {
    (void)served->TrySend(std::move(stream));
  };
  Start();
  const ClientPtr client = Client("secret");
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    EXPECT_OK(
        test::CheckPausedStreamHoldsNoOther([&] { return client->DialConn({}, "example.com:443"); },
                                            *served, download, 1 << 20, std::chrono::seconds(10)));
  }
  client->Close();
}

TEST_F(Pair, StrangersSeeAnOrdinarySite) {
  Start();
  EXPECT_TRUE(test::FailedWith(Client("wrong")->DialConn({}, "example.com:443"), kErrAuth));
  EXPECT_TRUE(users_.empty());

  // A prober with its own HTTP/3 client: the login path with a wrong password, another path, and
  // a proxy stream before any login all get what a web server would give.
  const quic::ConnectionPtr connection = Prober();
  const auto http = Must(http3::Client::New(connection));
  const auto refused = Must(http->Fetch({}, Login("wrong")));
  EXPECT_EQ(refused.head.status, 404);
  EXPECT_EQ(AsText(refused.body), "404 page not found\n");
  EXPECT_FALSE(refused.head.headers.Has("Hysteria-UDP"));
  http3::Request page;
  page.head.target = "/index.html";
  page.head.host = "localhost";
  EXPECT_EQ(Must(http->Fetch({}, page)).head.status, 404);
  const quic::StreamPtr raw = Must(connection->OpenStream());
  ASSERT_OK(raw->Write(EncodeTcpRequest("example.com:443")));
  ASSERT_OK(raw->CloseWrite());
  raw->SetReadDeadline(After(std::chrono::seconds(5)));
  uint8_t byte;
  EXPECT_FALSE(raw->Read(MutableBytes(&byte, 1)));
  EXPECT_TRUE(targets_.empty());
  // The connection is still a web site's.
  EXPECT_EQ(Must(http->Fetch({}, page)).head.status, 404);
}

// A stranger who keeps his connection alive but never logs in is let go once he has had no request
// under way for a while, as a web site lets an idle visitor go; one whose request takes longer
// still gets his answer, and a client who logged in may stay idle for as long as he likes.
TEST_F(Pair, AStrangerWhoNeverLogsInIsLetGoWhenIdle) {
  static constexpr Duration kBound = std::chrono::milliseconds(300);
  options_.login_timeout = kBound;
  options_.masquerade = [](http3::ServerRequest& served) {
    (void)Sleep(Context(), 3 * kBound);
    http::ResponseHead head{.status = 200};
    head.headers.Add("Content-Length", "0");
    if (http3::Respond(*served.stream, head)) (void)served.stream->CloseWrite();
  };
  Start();
  const auto let_go = [](const quic::ConnectionPtr& connection) {
    if (!test::WaitFor([&] { return connection->context().IsDone(); }, std::chrono::seconds(5))) {
      return false;
    }
    const std::optional<quic::CloseReason> reason = connection->Reason();
    return reason && reason->kind == quic::kErrApplicationClose && reason->remote &&
           reason->code == kCloseNoError;
  };
  const quic::ConnectionPtr silent = Prober(false, std::chrono::milliseconds(50));
  const TimePoint opened = Now();
  EXPECT_TRUE(let_go(silent));
  EXPECT_GE(Now() - opened, kBound / 2);  // the server may count from before the handshake ends

  const quic::ConnectionPtr browsing = Prober(false, std::chrono::milliseconds(50));
  const auto http = Must(http3::Client::New(browsing));
  http3::Request page;
  page.head.target = "/index.html";
  page.head.host = "localhost";
  EXPECT_EQ(Must(http->Fetch({}, page)).head.status, 200);
  EXPECT_TRUE(let_go(browsing));

  const ClientPtr client = Client("secret");
  const StreamPtr stream = Must(client->DialConn({}, "example.com:443"));
  ASSERT_TRUE(Sleep(Context(), 3 * kBound));
  EXPECT_OK(test::CheckEcho(*stream, 1000));
  stream->Close();
  client->Close();
}

// The answer to the login has no body: a server that leaves its stream open after it lets the
// client go on at once all the same.
TEST_F(Pair, ALoginAnswerWhoseStreamStaysOpenIsTakenAtOnce) {
  const PacketStreamPtr packets = Must(ListenUdp(Loopback()));
  port_ = packets->LocalAddr().port();
  tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
  tls.alpn = {"h3"};
  quic::Config config;
  config.datagrams = true;
  listener_ = Must(quic::Listen(packets, tls, config));
  std::atomic<bool> done = false;
  tasks_.Spawn([&] {
    while (Result<quic::ConnectionPtr> accepted = listener_->Accept(tasks_.context())) {
      (void)http3::Serve(*accepted, [&](http3::ServerRequest& served) {
        http::ResponseHead answer{.status = kStatusAuthOk};
        answer.headers.Add(std::string(kHeaderUdp), "true");
        if (http3::Respond(*served.stream, answer))
          (void)test::WaitFor([&] { return done.load(); }, std::chrono::seconds(10));
      });
    }
  });
  const ClientPtr client = Client("secret");
  const TimePoint start = Now();
  const Result<PacketStreamPtr> session =
      client->ListenPacket(Context().WithTimeout(std::chrono::seconds(3)));
  EXPECT_OK(session);
  EXPECT_LT(Now() - start, std::chrono::seconds(2));
  done = true;
  if (session) (*session)->Close();
  client->Close();
  listener_->Close();
  tasks_.Close();
}

TEST_F(Pair, AStrangersStreamThatNeverFinishesItsHeadIsCutOff) {
  options_.head_timeout = std::chrono::milliseconds(200);
  Start();
  const quic::ConnectionPtr connection = Prober();
  const auto http = Must(http3::Client::New(connection));
  // The first byte of a HEADERS frame, and nothing after it; and a proxy stream cut short.
  for (const Bytes& start : {Bytes{0x01}, Bytes{0x44, 0x01}}) {
    const quic::StreamPtr silent = Must(connection->OpenStream());
    ASSERT_OK(silent->Write(start));
    silent->SetReadDeadline(After(std::chrono::seconds(10)));
    uint8_t byte;
    const TimePoint opened = Now();
    const Result<size_t> read = silent->Read(MutableBytes(&byte, 1));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(quic::kErrStreamReset)) << read.error().text();
    EXPECT_LT(Now() - opened, std::chrono::seconds(5));
  }
  // A client's proxy stream is no request: it may wait as long as it likes.
  const ClientPtr client = Client("secret");
  const StreamPtr stream = Must(client->DialConn({}, "example.com:443"));
  ASSERT_TRUE(Sleep(Context(), std::chrono::milliseconds(400)));
  EXPECT_OK(test::CheckEcho(*stream, 1000));
  stream->Close();
  client->Close();
}

// A client that sends each of its packets but the last fragment holds no more than a bound of the
// server's memory with all its sessions, and only until those packets would have come whole.
TEST_F(Pair, PacketsLeftUnfinishedHoldLittleOfTheServerAndNotForLong) {
  Start();
  const quic::ConnectionPtr connection = Prober(true);
  const auto http = Must(http3::Client::New(connection));
  ASSERT_EQ(Must(http->Fetch({}, Login("secret"))).head.status, kStatusAuthOk);
  const std::string to = "192.0.2.1:53";
  // The echo of a whole datagram tells that the server has read every one sent before it.
  const auto heard = [&] {
    const Bytes probe = UdpMessage{.address = to, .payload = AsBytes("probe")}.Encode();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!connection->SendDatagram(probe)) return false;
      if (connection->ReceiveDatagram(Context().WithTimeout(std::chrono::seconds(1)))) return true;
    }
    return false;
  };
  ASSERT_TRUE(heard());
  const size_t before = platform::HeapStatistics().in_use;
  const auto held = [&] { return int64_t(platform::HeapStatistics().in_use) - int64_t(before); };

  // 256 sessions, each with 59 of the 60 fragments of a packet: 15 MB that would never be joined.
  const Bytes share(1000, 'f');
  for (uint32_t session = 1; session <= 256; ++session) {
    for (uint8_t fragment = 0; fragment < 59; ++fragment) {
      const Bytes datagram = UdpMessage{.session_id = session,
                                        .packet_id = 1,
                                        .fragment_id = fragment,
                                        .fragment_count = 60,
                                        .address = to,
                                        .payload = share}
                                 .Encode();
      const ByteView parts[] = {datagram};
      ASSERT_OK(
          connection->SendDatagramSync(Context().WithTimeout(std::chrono::seconds(5)), parts));
    }
    ASSERT_TRUE(heard());
  }
  EXPECT_LT(held(), 8 << 20);
  EXPECT_TRUE(
      test::WaitFor([&] { return heard() && held() < (2 << 20); }, std::chrono::seconds(20)))
      << held() << " bytes more in use";
  connection->CloseWithError(kCloseNoError, "");
}

}  // namespace
}  // namespace kestrune::hysteria2
