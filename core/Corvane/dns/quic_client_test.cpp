// DNS over QUIC and over HTTP/3, against small servers of our own on loopback.
#include <gtest/gtest.h>

#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/dns/service.h"
#include "core/Corvane/dns/transports.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/http3/server.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/reordering_relay.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::dns {
namespace {

using test::Must;

Bytes Answer(ByteView query_wire, const char* ip) {
  const Message query = Must(Message::Parse(query_wire));
  EXPECT_EQ(query.id(), 0);  // both transports ask with the id 0
  Message reply = query.Reply();
  reply.AddAddress(Must(IpAddr::Parse(ip)), 60);
  return Must(reply.Pack());
}

// Answers each DNS query on its own stream, after `delay`.
void ServeDoq(const quic::ConnectionPtr& connection, Duration delay = 0s) {
  while (auto stream = connection->AcceptStream(connection->context())) {
    uint8_t length[2];
    size_t got = 0;
    while (got < 2) {
      auto read = (*stream)->Read(MutableBytes(length).subspan(got));
      if (!read) return;
      got += *read;
    }
    Bytes query(LoadBigEndian<uint16_t>(length));
    for (size_t done = 0; done < query.size();) {
      auto read = (*stream)->Read(MutableBytes(query).subspan(done));
      if (!read) return;
      done += *read;
    }
    Sleep(delay);
    const Bytes reply = Answer(query, "192.0.2.53");
    ByteWriter framed;
    framed.U16(static_cast<uint16_t>(reply.size())).Put(reply);
    (void)(*stream)->Write(framed.view());
    (void)(*stream)->CloseWrite();
  }
}

Bytes ReadBody(http3::MessageStream& stream) {
  Bytes body;
  uint8_t buffer[1024];
  while (auto read = stream.Read(buffer)) body.insert(body.end(), buffer, buffer + *read);
  return body;
}

// Answers each DNS query that is posted to /dns-query, after `delay`.
void ServeHttp3(const quic::ConnectionPtr& connection, Duration delay = 0s) {
  (void)http3::Serve(connection, [delay](http3::ServerRequest& served) {
    const Bytes body = ReadBody(*served.stream);
    http::ResponseHead head;
    const bool good = served.request.head.method == "POST" &&
                      served.request.head.target == "/dns-query" &&
                      served.request.head.headers.Get("content-type") == "application/dns-message";
    head.status = good ? 200 : 400;
    head.headers.Add("content-type", "application/dns-message");
    Sleep(delay);
    if (!http3::Respond(*served.stream, head)) return;
    if (good) (void)served.stream->Write(Answer(body, "192.0.2.33"));
    (void)served.stream->CloseWrite();
  });
}

class QuicDns : public testing::Test {
 protected:
  QuicDns() {
    Initialize([](auto, auto, auto) { return dialer::NewDialer(); });
    EXPECT_TRUE(ca::AddCertificate(authority_.pem()));
  }
  ~QuicDns() override {
    if (listener_) listener_->Close();
    tasks_.Close();
    ca::ResetCertificate();
  }

  // Serves each accepted connection with `serve` until the test ends.
  void Listen(std::string alpn, std::function<void(quic::ConnectionPtr)> serve) {
    auto packets = Must(ListenUdp(test::Loopback()));
    tls::ServerConfig tls = authority_.ServerConfig();
    tls.alpn = {std::move(alpn)};
    listener_ = Must(quic::Listen(packets, tls, {}));
    tasks_.Spawn([this, serve = std::move(serve)] {
      while (auto connection = listener_->Accept(tasks_.context())) {
        ++connections_;
        tasks_.Spawn([serve, connection = *connection] { serve(connection); });
        tasks_.Spawn([this, connection = *connection] {
          tasks_.context().Wait();
          connection->CloseWithError(0, "");
        });
      }
    });
  }

  std::string Lookup(const NameServer& server, std::string_view host) {
    const auto found = NewResolver({.main = {server}}).main->LookupIPv4({}, host);
    return found ? found->front().ToString() : found.error().text();
  }

  // Beside a quick upstream that leaves names with "slow-" in front to the slow one: the quick
  // one's answers don't wait for the slow one's, and the slow one's connection stays up for later.
  void RaceAQuickUpstream(const NameServer& slow) {
    const test::UdpServer quick([](PacketStream& socket, const Packet& packet) {
      const Message query = Must(Message::Parse(packet.data));
      const bool refused = query.question()->Host().starts_with("slow-");
      Message reply = query.Reply(refused ? Rcode::kRefused : Rcode::kSuccess);
      reply.AddAddress(Must(IpAddr::Parse("192.0.2.1")), 60);
      (void)socket.WriteTo(Must(reply.Pack()), packet.addr);
    });
    const auto resolver = NewResolver({.main = {slow, {.addr = quick.addr().ToString()}}}).main;
    ASSERT_OK(resolver->LookupIPv4({}, "slow-1.test"));
    for (const char* host : {"a.test", "b.test", "c.test"}) {
      const TimePoint start = Now();
      ASSERT_OK(resolver->LookupIPv4({}, host));
      EXPECT_LT(Now() - start, 200ms) << host;
    }
    ASSERT_OK(resolver->LookupIPv4({}, "slow-2.test"));
    EXPECT_EQ(connections_, 1);
  }

  const test::TestAuthority authority_;
  quic::ListenerPtr listener_;
  std::atomic<int> connections_ = 0;
  TaskGroup tasks_;
};

TEST_F(QuicDns, AsksOverQuicOneStreamPerQueryOnOneConnection) {
  Listen("doq", [](quic::ConnectionPtr connection) { ServeDoq(connection); });
  const NameServer server{.net = "quic", .addr = listener_->LocalAddr().ToString()};
  const auto resolver = NewResolver({.main = {server}}).main;
  for (const char* host : {"a.test", "b.test", "c.test"}) {
    const auto found = resolver->LookupIPv4({}, host);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->front().ToString(), "192.0.2.53");
  }
  EXPECT_EQ(connections_, 1);
}

TEST_F(QuicDns, AQuicQueryThatAnotherUpstreamAnsweredFirstEndsAndLeavesTheConnectionUp) {
  Listen("doq", [](quic::ConnectionPtr connection) { ServeDoq(connection, 300ms); });
  RaceAQuickUpstream({.net = "quic", .addr = listener_->LocalAddr().ToString()});
}

TEST_F(QuicDns, AnHttp3QueryThatAnotherUpstreamAnsweredFirstLeavesTheConnectionUp) {
  Listen("h3", [](quic::ConnectionPtr connection) { ServeHttp3(connection, 300ms); });
  const std::string url = "https://" + listener_->LocalAddr().ToString() + "/dns-query";
  RaceAQuickUpstream({.net = "https", .addr = url, .params = {{"h3", "true"}}});
}

TEST_F(QuicDns, AsksOverHttp3WhenTheUpstreamSaysSoOrPrefersIt) {
  Listen("h3", [](quic::ConnectionPtr connection) { ServeHttp3(connection); });
  const std::string url = "https://" + listener_->LocalAddr().ToString() + "/dns-query";
  EXPECT_EQ(Lookup({.net = "https", .addr = url, .params = {{"h3", "true"}}}, "a.test"),
            "192.0.2.33");
  // Preferred: HTTP/3 answers first, and nothing listens on TCP for the fallback.
  EXPECT_EQ(Lookup({.net = "https", .addr = url, .prefer_h3 = true}, "b.test"), "192.0.2.33");
}

// Over HTTP/3 each query has a stream of its own: a wrong answer on one, or a refusal, fails that
// query alone, and one under way beside it on the same connection still gets its answer.
TEST_F(QuicDns, AWrongHttp3AnswerFailsOnlyItsOwnQuery) {
  Listen("h3", [](quic::ConnectionPtr connection) {
    (void)http3::Serve(connection, [](http3::ServerRequest& served) {
      const Bytes body = ReadBody(*served.stream);
      const std::string host = Must(Message::Parse(body)).question()->Host();
      if (host == "slow.test") Sleep(500ms);
      Message reply = Must(Message::Parse(Answer(body, "192.0.2.33")));
      if (host == "wrong-id.test") reply.set_id(7);
      http::ResponseHead head{.status = host == "refused.test" ? 503 : 200};
      head.headers.Add("content-type", "application/dns-message");
      if (!http3::Respond(*served.stream, head)) return;
      (void)served.stream->Write(Must(reply.Pack()));
      (void)served.stream->CloseWrite();
    });
  });
  const ClientPtr client =
      Must(NewHttp3Client("https://" + listener_->LocalAddr().ToString() + "/dns-query",
                          dialer::NewDialer(), nullptr, authority_.ClientConfig()));
  const auto ask = [&](const char* host) {
    return client->ExchangeContext(Context().WithTimeout(5s), Must(Message::Query(host, kTypeA)));
  };
  ASSERT_OK(ask("a.test"));
  Result<Message> slow = Fail("not asked");
  TaskGroup beside;
  beside.Spawn([&] { slow = ask("slow.test"); });
  Sleep(100ms);
  for (const char* host : {"wrong-id.test", "refused.test"}) EXPECT_FALSE(ask(host)) << host;
  beside.Wait();
  EXPECT_OK(slow);
  EXPECT_OK(ask("b.test"));
  EXPECT_EQ(connections_, 1);
}

// While one query dials a server that never answers, another that can wait no longer than its own
// deadline gives up at that deadline, not at the end of the dial.
TEST_F(QuicDns, AQueryWaitingForAnotherOnesDialKeepsItsOwnDeadline) {
  const test::UdpServer silent([](PacketStream&, const Packet&) {});
  const ClientPtr client =
      Must(NewQuicClient(silent.addr(), dialer::NewDialer(), nullptr, authority_.ClientConfig()));
  const Message query = Must(Message::Query("a.test", kTypeA));
  TaskGroup dialling;
  dialling.Spawn([&] { EXPECT_FALSE(client->ExchangeContext(Context().WithTimeout(3s), query)); });
  Sleep(50ms);
  const TimePoint start = Now();
  EXPECT_FALSE(client->ExchangeContext(Context().WithTimeout(200ms), query));
  EXPECT_LT(Now() - start, 1s);
  dialling.Wait();
}

// Through a path that loses, doubles and reorders datagrams each way, every one of many queries at
// once is answered rightly, in good time and on one connection, over either protocol.
class LossyQuicDns : public QuicDns, public testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(, LossyQuicDns, testing::Bool(),
                         [](const auto& info) { return info.param ? "http3" : "quic"; });

TEST_P(LossyQuicDns, AnswersEveryQueryThroughALossyPath) {
  const bool http3 = GetParam();
  if (http3) {
    Listen("h3", [](quic::ConnectionPtr connection) { ServeHttp3(connection); });
  } else {
    Listen("doq", [](quic::ConnectionPtr connection) { ServeDoq(connection); });
  }
  const test::ReorderingRelay relay(listener_->LocalAddr().endpoint(),
                                    {.loss = 5, .duplicate = 10});
  const std::string addr = test::Loopback(relay.port()).ToString();
  const NameServer server = http3 ? NameServer{.net = "https",
                                               .addr = "https://" + addr + "/dns-query",
                                               .params = {{"h3", "true"}}}
                                  : NameServer{.net = "quic", .addr = addr};
  const auto resolver = NewResolver({.main = {server}}).main;
  const TimePoint start = Now();
  std::vector<std::string> answers(100);
  TaskGroup queries;
  for (size_t i = 0; i < answers.size(); ++i) {
    queries.Spawn([&, i] {
      const auto found = resolver->LookupIPv4({}, fmt::format("host-{}.test", i));
      answers[i] = found ? found->front().ToString() : found.error().text();
    });
  }
  queries.Wait();
  EXPECT_LT(Now() - start, 20s);
  EXPECT_THAT(answers, testing::Each(http3 ? "192.0.2.33" : "192.0.2.53"));
  EXPECT_EQ(connections_, 1);
}

TEST_F(QuicDns, ARefusedHandshakeFailsTheQuery) {
  // A server that speaks only HTTP/3 refuses the DNS protocol's ALPN.
  Listen("h3", [](quic::ConnectionPtr) {});
  const NameServer server{.net = "quic", .addr = listener_->LocalAddr().ToString()};
  EXPECT_NE(Lookup(server, "a.test"), "192.0.2.53");
}

}  // namespace
}  // namespace kestrune::dns
