#include "core/Corvane/listener/local/ports.h"

#include <deque>

#include "core/Corvane/listener/local/http_proxy.h"
#include "core/Corvane/listener/local/socks_proxy.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/socks5/handshake.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/head_text.h"
#include "core/wire/http/http1_body.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::listener {
namespace {

// Notes the read deadline in force at each read; the last is the one under which the server waits
// for a client who sends no more.
class DeadlineWatch final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;

  Result<size_t> Read(MutableBytes buffer) override {
    last_read_under_ = deadline_;
    return inner_->Read(buffer);
  }
  Status WaitReadable() override {
    last_read_under_ = deadline_;
    return inner_->WaitReadable();
  }
  void SetReadDeadline(TimePoint deadline) override {
    deadline_ = deadline;
    inner_->SetReadDeadline(deadline);
  }
  Status Write(ByteView bytes) override {
    latest_write_under_ = std::max(latest_write_under_, write_deadline_);
    return inner_->Write(bytes);
  }
  void SetWriteDeadline(TimePoint deadline) override {
    write_deadline_ = deadline;
    inner_->SetWriteDeadline(deadline);
  }

  TimePoint deadline() const { return deadline_; }
  TimePoint write_deadline() const { return write_deadline_; }
  TimePoint last_read_under() const { return last_read_under_; }
  // The latest deadline that a write was under: for a client who reads nothing, the time by which
  // the server gives up on him.
  TimePoint latest_write_under() const { return latest_write_under_; }

 private:
  TimePoint deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
  TimePoint last_read_under_ = kNoDeadline;
  TimePoint latest_write_under_ = {};
};

class Receiver final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr metadata) override {
    if (watch != nullptr) tunnelled_under = watch->deadline();
    tunnelled_to = metadata->RemoteAddress();
    conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override { ++datagrams; }

  DeadlineWatch* watch = nullptr;
  std::atomic<int> datagrams = 0;
  std::optional<TimePoint> tunnelled_under;
  std::string tunnelled_to;
};

// A stranger who stops partway through a head or a handshake, or a kept-alive client that sends
// nothing more, is waited for only so long; a granted tunnel, and the connection that holds a UDP
// association open, keep no deadline.
TEST(LocalPortTest, OnlyTheOpeningOfAConnectionHasADeadline) {
  log::SetLevel(log::LogLevel::kSilent);
  const auth::Authenticator users({auth::AuthUser{"ann", "secret"}});
  const std::tuple<std::string, bool, bool> cases[] = {
      {"GET http://example.com/ HTTP/1.1\r\nHost: exa", false, false},
      {"GET http://example.com/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n", true, false},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", false, true},
      {std::string("\x04\x01\x01\xbb\x00\x00\x00\x01", 8), false, false},
      {std::string("\x04\x01\x01\xbb\x5d\xb8\xd8\x22\x00", 9), false, true},
      {std::string("\x05\x02\x00", 3), false, false},
      {std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 13), false, true},
  };
  for (const auto& [input, login, tunnelled] : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    Receiver tunnel;
    const Site site{.tunnel = &tunnel};
    auto watch =
        std::make_shared<DeadlineWatch>(std::make_shared<test::ScriptedStream>(AsBytes(input)));
    tunnel.watch = watch.get();
    const BufferedConnPtr client = NewBufferedConn(watch);
    const auth::Authenticator* authenticator = login ? &users : nullptr;
    const TimePoint start = Now();
    if (SocksProxy::Speaks(input[0])) {
      SocksProxy(site, nullptr, true, {}).HandleConn(input[0], client, authenticator);
    } else {
      HandleHttp(client, authenticator, site);
    }
    EXPECT_EQ(tunnel.tunnelled_under.has_value(), tunnelled);
    if (tunnelled) {
      EXPECT_EQ(tunnel.tunnelled_under, kNoDeadline);
    } else {
      EXPECT_LE(watch->last_read_under(), start + 31s);
    }
  }

  // The association lasts as long as its connection, however quiet.
  auto watch = std::make_shared<DeadlineWatch>(std::make_shared<test::ScriptedStream>(
      AsBytes(std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13))));
  Receiver tunnel;
  SocksProxy(Site{.tunnel = &tunnel}, nullptr, true, {})
      .HandleConn(socks5::kVersion, NewBufferedConn(watch), nullptr);
  EXPECT_EQ(watch->last_read_under(), kNoDeadline);
}

// A stranger who asks again and again without a login, or in words that mean nothing, and reads
// none of the refusals, is waited for no longer than one who stops sending: once what the system
// holds for him is full, a refusal would wait to be written for good. A login that follows still
// gets a tunnel without a deadline.
TEST(LocalPortTest, RefusalsAreWrittenUnderADeadline) {
  log::SetLevel(log::LogLevel::kSilent);
  const auth::Authenticator users({auth::AuthUser{"ann", "secret"}});
  const std::string asking =
      "GET http://example.com/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  const std::string wrong =
      "GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: Basic YW5uOndyb25n\r\n\r\n";
  const std::string login =
      "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic YW5uOnNlY3JldA==\r\n\r\n";
  const std::pair<std::string, bool> cases[] = {
      {asking + asking + asking, false},
      {wrong, false},
      {asking + login, true},
  };
  for (const auto& [input, tunnelled] : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    Receiver tunnel;
    const auto client = std::make_shared<test::ScriptedStream>(AsBytes(input));
    auto watch = std::make_shared<DeadlineWatch>(client);
    tunnel.watch = watch.get();
    const TimePoint start = Now();
    HandleHttp(NewBufferedConn(watch), &users, Site{.tunnel = &tunnel});
    EXPECT_THAT(AsText(client->written()), testing::HasSubstr(" 40"));
    EXPECT_EQ(tunnel.tunnelled_under.has_value(), tunnelled);
    if (tunnelled) {
      EXPECT_EQ(watch->write_deadline(), kNoDeadline);
    } else {
      EXPECT_LE(watch->latest_write_under(), start + 31s);
    }
  }
}

// A CONNECT is granted, and its tunnel handed on, only where it names somewhere to go; a port
// left out is 80.
TEST(LocalPortTest, AConnectToNoAddressIsRefused) {
  log::SetLevel(log::LogLevel::kSilent);
  const std::pair<std::string, std::string> cases[] = {
      {"example.com:443", "example.com:443"},
      {"example.com", "example.com:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2001:db8::1", ""},
      {"http://example.com/", ""},
      {"example.com:443/x", ""},
  };
  for (const auto& [target, tunnelled] : cases) {
    SCOPED_TRACE(target);
    Receiver tunnel;
    const auto script = std::make_shared<test::ScriptedStream>(
        AsBytes(fmt::format("CONNECT {} HTTP/1.1\r\n\r\n", target)));
    HandleHttp(NewBufferedConn(script), nullptr, Site{.tunnel = &tunnel});
    EXPECT_EQ(tunnel.tunnelled_to, tunnelled);
    EXPECT_THAT(std::string(AsText(script->written())),
                testing::StartsWith(tunnelled.empty() ? "HTTP/1.1 400 " : "HTTP/1.1 200 "));
  }
}

// A SOCKS port with UDP on a port that the system chooses, and one association on its control
// connection.
struct Association {
  explicit Association(Tunnel& tunnel)
      : port(test::Must(OpenProxyPort({.listen = "127.0.0.1:0", .tunnel = &tunnel},
                                      {.socks = true, .udp = true},
                                      {.auth_store = std::make_shared<auth::AuthStore>()}))),
        control(test::Must(ConnectTcp({}, port->AddrList().at(0).endpoint()))),
        relay(test::Must(socks5::ClientHandshake(*control, anywhere, socks5::Command::kUdpAssociate,
                                                 nullptr))) {}

  static inline const NetAddr anywhere = AddrPort{IpAddr::AnyV4(), 0};
  const MultiAddrListenerPtr port;
  const StreamPtr control;
  const NetAddr relay;
};

// The relay of a UDP association goes with its listener, and so does the association: the
// connection that holds it ends, which tells its client to ask the next listener for another.
TEST(LocalPortTest, AnAssociationEndsWithItsListener) {
  Receiver tunnel;
  const Association association(tunnel);
  const StreamPtr& control = association.control;

  association.port->Close();
  control->SetReadDeadline(After(5s));
  std::array<uint8_t, 1> byte;
  const Result<size_t> read = control->Read(byte);
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().Is(kErrTimeout)) << read.error().text();
  EXPECT_FALSE(tunnel.tunnelled_under);
}

// A port that the system chooses is chosen once: the relay that an association names, the port of
// its connection, is where the datagrams are taken in.
TEST(LocalPortTest, DatagramsReachAPortThatTheSystemChose) {
  // The port's task may be handing on a datagram of those still coming when the port closes, and
  // does so after Close, so the tunnel outlives the test.
  static auto* const tunnels = new std::deque<Receiver>();
  Receiver& tunnel = tunnels->emplace_back();
  const Association association(tunnel);
  const PacketStreamPtr socket = test::Must(ListenUdp({IpAddr::LoopbackV4(), 0}));
  const Buffer datagram =
      test::Must(socks5::EncodeUDPPacket(Association::anywhere, AsBytes("ping")));
  EXPECT_TRUE(test::WaitFor([&] {
    (void)socket->WriteTo(datagram, association.relay);
    return tunnel.datagrams > 0;
  }));
  association.port->Close();
}

// Answers each datagram with itself.
class Echo final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr) override {
    (void)packet->WriteBack(packet->Data(), AddrPort{IpAddr::V4(192, 0, 2, 1), 53});
  }
};

// On a machine of several addresses, a client that asked one other than the one that the system
// would send from drops an answer from that one: a port at every address answers from the one
// that was asked, here 127.0.0.2 where the system would send from 127.0.0.1, be it a forward's or
// the relay of a SOCKS association.
TEST(LocalPortTest, APortAtEveryAddressAnswersFromTheOneThatWasAsked) {
  // The port's task may be handing on a datagram as the port closes, so the tunnel outlives it.
  static auto* const tunnel = new Echo();
  const uint16_t port = test::FreePort();
  const AddrPort asked{IpAddr::V4(127, 0, 0, 2), port};
  for (const bool socks : {false, true}) {
    for (const char* everywhere : {"0.0.0.0", "[::]"}) {
      SCOPED_TRACE(fmt::format("{} at {}", socks ? "SOCKS" : "forward", everywhere));
      const Site site{.listen = fmt::format("{}:{}", everywhere, port), .tunnel = tunnel};
      const MultiAddrListenerPtr listener =
          test::Must(socks ? OpenProxyPort(site, {.socks = true, .udp = true},
                                           {.auth_store = std::make_shared<auth::AuthStore>()})
                           : OpenForward(site, {"udp"}, "192.0.2.1:53"));
      StreamPtr control;
      if (socks) {
        control = test::Must(ConnectTcp({}, asked));
        control->SetReadDeadline(After(test::kPatience));
        (void)test::Must(socks5::ClientHandshake(*control, Association::anywhere,
                                                 socks5::Command::kUdpAssociate, nullptr));
      }
      const Buffer datagram =
          socks ? test::Must(socks5::EncodeUDPPacket(Association::anywhere, AsBytes("ping")))
                : Buffer::CopyOf(AsBytes("ping"));
      const PacketStreamPtr client = test::Must(ListenUdp({IpAddr::LoopbackV4(), 0}));
      ASSERT_OK(client->WriteTo(datagram, asked));
      client->SetReadDeadline(After(test::kPatience));
      const Packet answer = test::Must(client->ReadPacket());
      EXPECT_EQ(answer.addr.ToString(), asked.ToString());
      listener->Close();
    }
  }
}

// A port that takes in no datagrams grants no UDP association: its client is told that the command
// is not supported, and can do without, where it was told to send its datagrams to nothing.
TEST(LocalPortTest, APortWithoutDatagramsGrantsNoAssociation) {
  Receiver tunnel;
  const MultiAddrListenerPtr port =
      test::Must(OpenProxyPort({.listen = "127.0.0.1:0", .tunnel = &tunnel}, {.socks = true},
                               {.auth_store = std::make_shared<auth::AuthStore>()}));
  const StreamPtr control = test::Must(ConnectTcp({}, port->AddrList().at(0).endpoint()));
  control->SetReadDeadline(After(test::kPatience));
  EXPECT_EQ(test::ErrorText(socks5::ClientHandshake(*control, Association::anywhere,
                                                    socks5::Command::kUdpAssociate, nullptr)),
            "SOCKS error: 7");
  port->Close();
}

// Reads each request that the dispatcher is given, with its body, and answers it with an empty 200.
class Origin final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override {
    BufferedConn in(conn);
    while (const Result<http::RequestHead> request = http::ReadRequestHead(in)) {
      http::BodyReader body(in, http::RequestFraming(*request).value_or(http::Framing()));
      if (!SkipAll(body) || !conn->Write(AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))) {
        break;
      }
    }
    conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}

 private:
  static bool SkipAll(http::BodyReader& body) {
    std::array<uint8_t, 256> ignored;
    while (true) {
      const Result<size_t> count = body.Read(ignored);
      if (!count) return count.error().Is(kErrEof);
    }
  }
};

// A client of HTTP/1.0 knows no interim answers, so one that expects them is sent only the
// answer; one of HTTP/1.1 is told to go ahead first.
TEST(LocalPortTest, OnlyAClientOfHttp11IsToldToGoAhead) {
  log::SetLevel(log::LogLevel::kSilent);
  for (const std::string_view version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    Origin origin;
    const auto [near, far] = Pipe();
    TaskGroup proxy;
    proxy.Spawn(
        [&, far = far] { HandleHttp(NewBufferedConn(far), nullptr, Site{.tunnel = &origin}); });
    ASSERT_OK(near->Write(AsBytes(fmt::format(
        "POST http://example.com/ HTTP/{}\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
        version))));
    BufferedConn client(near);
    client.SetReadDeadline(After(test::kPatience));
    const Result<http::ResponseHead> first = http::ReadResponseHead(client);
    ASSERT_OK(first);
    EXPECT_EQ(first->status, version == "1.0" ? 200 : 100);
    near->Close();
    proxy.Wait();
  }
}

// Notes for whom each connection to a server was routed.
class UserLog final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr metadata) override {
    {
      std::lock_guard lock(mutex_);
      users_.push_back(metadata->in_user);
    }
    conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}

  std::vector<std::string> users() const {
    std::lock_guard lock(mutex_);
    return users_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> users_;
};

// Rules that name a user hold for every request of a connection on which he has logged in.
TEST(LocalPortTest, RequestsAfterALoginAreRoutedForItsUser) {
  log::SetLevel(log::LogLevel::kSilent);
  const auth::Authenticator users({auth::AuthUser{"ann", "secret"}});
  UserLog tunnel;
  const Site site{.tunnel = &tunnel};
  const std::string requests =
      "GET http://example.com/a HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic YW5uOnNlY3JldA==\r\n\r\n"
      "GET http://example.com/b HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  const auto script = std::make_shared<test::ScriptedStream>(AsBytes(requests));
  TaskGroup tasks;
  tasks.Spawn([&] { HandleHttp(NewBufferedConn(script), &users, site); });
  tasks.Wait();
  EXPECT_EQ(script->unread(), 0u);
  const std::vector<std::string> routed = tunnel.users();
  ASSERT_GE(routed.size(), 2u);
  for (const std::string& user : routed) EXPECT_EQ(user, "ann");
}

}  // namespace
}  // namespace kestrune::listener
