#include "core/Corvane/dns/resolver.h"

#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/dns/cache.h"
#include "core/Corvane/dns/dhcp.h"
#include "core/Corvane/dns/server.h"
#include "core/Corvane/dns/service.h"
#include "core/Corvane/dns/transports.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/wire/dns/framing.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::dns {
namespace {

using test::Must;

IpAddr Ip(const char* text) { return Must(IpAddr::Parse(text)); }

Message Answering(const Message& query, const char* ip, uint32_t ttl = 60) {
  Message reply = query.Reply();
  if (query.question()->type == kTypeA) reply.AddAddress(Ip(ip), ttl);
  return reply;
}

// A UDP server that sends whatever its script makes of each query.
class Upstream : public test::UdpServer {
 public:
  using Script = std::function<std::vector<Message>(const Message&)>;

  explicit Upstream(Script script)
      : UdpServer([script](PacketStream& socket, const Packet& packet) {
          for (const Message& reply : script(Must(Message::Parse(packet.data)))) {
            (void)socket.WriteTo(Must(reply.Pack()), packet.addr);
          }
        }) {}
  explicit Upstream(const char* ip)
      : Upstream([ip](const Message& query) { return std::vector{Answering(query, ip)}; }) {}

  operator NameServer() const { return {.addr = addr().ToString()}; }
};

struct Suffix final : DomainMatcher {
  explicit Suffix(std::string_view suffix) : text(suffix) {}
  bool MatchDomain(std::string_view domain) const override { return domain.ends_with(text); }
  std::string_view text;
};

struct PrivateRanges final : IpMatcher {
  bool MatchIp(const IpAddr& ip) const override { return ip.IsPrivate(); }
};

std::string Lookup(const resolver::ResolverPtr& resolver, std::string_view host) {
  const auto found = resolver->LookupIPv4({}, host);
  return found ? found->front().ToString() : found.error().text();
}

class Dns : public testing::Test {
 protected:
  Dns() {
    Initialize([](auto, auto, auto) { return dialer::NewDialer(); });
  }
  ~Dns() override { ReCreateServer("", 0, nullptr); }

  test::LeakCheck leaks_;
};

TEST_F(Dns, TheFirstGoodAnswerWinsAndForgeriesAreIgnored) {
  const Upstream silent([](const Message&) { return std::vector<Message>(); });
  const Upstream refusing([](const Message& q) { return std::vector{q.Reply(Rcode::kRefused)}; });
  const Upstream attacked([](const Message& query) {
    Message wrong_id = Answering(query, "192.0.2.66");
    wrong_id.set_id(query.id() + 1);
    Message wrong_name = Answering(Must(Message::Query("other.test", kTypeA)), "192.0.2.66");
    wrong_name.set_id(query.id());
    Sleep(20ms);
    return std::vector{wrong_id, wrong_name, query, Answering(query, "192.0.2.1")};
  });
  EXPECT_EQ(Lookup(NewResolver({.main = {silent, refusing, attacked}}).main, "a.test"),
            "192.0.2.1");
  EXPECT_THAT(Lookup(NewResolver({.main = {refusing}}).main, "a.test"),
              testing::StartsWith("all DNS requests failed"));
  EXPECT_THAT(Lookup(NewResolver({.main = {{.net = "tailscale", .addr = "ts"}}}).main, "a.test"),
              testing::HasSubstr("no tailnet proxy named ts"));
}

// An upstream served by an adapter, as a tailnet proxy serves one.
struct AdapterServed final : Client {
  explicit AdapterServed(const char* ip) : ip(ip) {}
  std::string Address() const override { return ip; }
  Result<Message> ExchangeContext(const Context&, const Message& query) override {
    return Answering(query, ip);
  }
  const char* ip;
};

// A configuration that names an adapter's upstream registers it again under the same name, while
// the one in force still holds its own. Whichever of the two lets go, the other answers: a new one
// that failed to apply leaves the old one in place, and an old one that is replaced takes nothing.
TEST_F(Dns, AnAdapterUpstreamOutlivesTheRegistrationsAfterIt) {
  const auto resolver = NewResolver({.main = {{.net = "tailscale", .addr = "ts"}}}).main;
  const auto in_force = RegisterAdapterUpstream("ts", std::make_shared<AdapterServed>("192.0.2.1"));
  const auto failed = RegisterAdapterUpstream("ts", std::make_shared<AdapterServed>("192.0.2.2"));
  EXPECT_EQ(Lookup(resolver, "a.test"), "192.0.2.2");
  failed();
  EXPECT_EQ(Lookup(resolver, "b.test"), "192.0.2.1");

  const auto replacing =
      RegisterAdapterUpstream("ts", std::make_shared<AdapterServed>("192.0.2.3"));
  in_force();
  EXPECT_EQ(Lookup(resolver, "c.test"), "192.0.2.3");
  replacing();
  EXPECT_THAT(Lookup(resolver, "d.test"), testing::HasSubstr("no tailnet proxy named ts"));
}

// An upstream that a network drops without a word, as many drop UDP.
struct Unanswering final : Client {
  std::string Address() const override { return "quic://192.0.2.9:853"; }
  Result<Message> ExchangeContext(const Context& ctx, const Message&) override {
    ctx.Wait();
    TRY(ctx.Check());
    return Fail("answered after all");
  }
};

TEST_F(Dns, APreferredWayThatNeverAnswersLeavesTimeForTheOther) {
  const ClientPtr both = NewFallbackClient(std::make_shared<Unanswering>(),
                                           std::make_shared<AdapterServed>("192.0.2.1"));
  const Message query = Must(Message::Query("a.test", kTypeA));
  const Result<Message> reply = both->ExchangeContext(Context().WithTimeout(1s), query);
  ASSERT_OK(reply);
  EXPECT_THAT(reply->Addresses(), testing::ElementsAre(Ip("192.0.2.1")));
}

TEST_F(Dns, EqualQuestionsShareOneExchangeAndThenTheCache) {
  Event release;
  const Upstream slow([&](const Message& query) {
    release.Wait();
    return std::vector{Answering(query, "192.0.2.1")};
  });
  const auto resolver = NewResolver({.main = {slow}, .cache_algorithm = "arc"}).main;
  TaskGroup askers;
  for (int i = 0; i < 20; ++i) {
    askers.Spawn([&] { EXPECT_EQ(Lookup(resolver, "a.test"), "192.0.2.1"); });
  }
  EXPECT_FALSE(resolver->LookupIPv4(Context().WithTimeout(20ms), "a.test"));
  release.Set();
  askers.Wait();

  const Message query = Must(Message::Query("A.Test", kTypeA));
  const Message cached = Must(resolver->ExchangeContext({}, query));
  EXPECT_EQ(cached.id(), query.id());
  EXPECT_EQ(cached.question()->name, "A.Test.");
  EXPECT_EQ(slow.received(), 1);
}

// What a recursive server gives a query that asks it not to recurse, for a name that it has not
// cached: no answer, and the servers of the zone above, which hold for days.
Message Referral(const Message& query) {
  Bytes wire = Must(query.Reply().Pack());
  wire[9] = 1;  // one authority record
  Append(wire, Bytes{0xc0, 12, 0, 2, 0, 1, 0, 2, 0xa3, 0, 0, 4, 2, 'n', 's', 0});
  return Must(Message::Parse(wire));
}

TEST_F(Dns, AQueryThatAsksForNoRecursionHasItsReplyToItself) {
  const Upstream upstream([](const Message& query) {
    if (!query.flags().recursion_desired) return std::vector{Referral(query)};
    return std::vector{Answering(query, "192.0.2.1")};
  });
  const auto resolver = NewResolver({.main = {upstream}}).main;
  Bytes asked = Must(Must(Message::Query("a.test", kTypeA)).Pack());
  asked[2] &= ~1;  // recursion not desired
  const Message reply = Must(resolver->ExchangeContext({}, Must(Message::Parse(asked))));
  EXPECT_TRUE(reply.Addresses().empty());
  EXPECT_FALSE(reply.flags().recursion_desired);
  EXPECT_EQ(Lookup(resolver, "a.test"), "192.0.2.1");
}

TEST_F(Dns, ACachedReplyIsServedWithWhatIsLeftOfItsTtl) {
  Cache cache("", 0);
  cache.Put("key", Answering(Must(Message::Query("a.test", kTypeA)), "192.0.2.1", 600));
  EXPECT_NEAR(*cache.Get("key", After(400s))->Lifetime(), 200, 20);
  EXPECT_FALSE(cache.Get("key", After(600s)));
}

TEST_F(Dns, PoliciesAndFallbackFiltersChooseTheUpstream) {
  const Upstream main([](const Message& query) {
    const std::string host = query.question()->Host();
    if (host == "broken.test") return std::vector{query.Reply(Rcode::kServerFailure)};
    return std::vector{Answering(query, host == "poisoned.test" ? "10.0.0.1" : "192.0.2.1")};
  });
  const Upstream fallback("192.0.2.2");
  const Upstream wide("192.0.2.3");
  const Upstream narrow("192.0.2.4");
  for (const bool lazy : {true, false}) {
    const auto made = NewResolver({
        .main = {main},
        .fallback = {fallback},
        .direct_server = {narrow},
        .direct_follow_policy = lazy,
        .fallback_ip_filter = {std::make_shared<PrivateRanges>()},
        .fallback_domain_filter = {std::make_shared<Suffix>("abroad.test")},
        .fallback_lazy_query = lazy,
        .policy = {{"+.corp.test", nullptr, {wide}},
                   {"vpn.corp.test", nullptr, {narrow}},
                   {"", std::make_shared<Suffix>("ads.test"), {{"rcode", "name_error"}}},
                   {"late.ads.test", nullptr, {wide}}},
    });
    EXPECT_EQ(Lookup(made.main, "plain.test"), "192.0.2.1");
    EXPECT_TRUE(!lazy || fallback.received() == 0);
    for (const char* host : {"poisoned.test", "broken.test", "abroad.test"}) {
      EXPECT_EQ(Lookup(made.main, host), "192.0.2.2") << host;
    }
    EXPECT_EQ(Lookup(made.main, "www.CORP.test"), "192.0.2.3");
    EXPECT_EQ(Lookup(made.main, "vpn.corp.test"), "192.0.2.4");
    EXPECT_EQ(Lookup(made.main, "late.ads.test"), "couldn't find ip");
    EXPECT_EQ(Lookup(made.direct, "corp.test"), lazy ? "192.0.2.3" : "192.0.2.4");
  }
}

TEST_F(Dns, ParametersAddAClientSubnetAndSwitchTypesOff) {
  const Upstream upstream([](const Message& query) {
    const bool sent = query.ClientSubnet() == Bytes{0, 1, 24, 0, 203, 0, 113};
    return std::vector{Answering(query, sent ? "192.0.2.1" : "192.0.2.66")};
  });
  NameServer server = upstream;
  server.params = {{"ecs", "203.0.113.9/24"}, {"disable-qtype-16", "true"}};
  const auto resolver = NewResolver({.main = {server}}).main;
  EXPECT_OK(resolver->ExchangeContext({}, Must(Message::Query("a.test", kTypeTXT))));
  EXPECT_EQ(upstream.received(), 0);
  EXPECT_EQ(Lookup(resolver, "a.test"), "192.0.2.1");
}

TEST_F(Dns, TheServerAnswersFromHostsThenFakeAddressesThenTheResolver) {
  const Upstream upstream("192.0.2.1");
  trie::DomainTrie<resolver::HostValue> hosts;
  Must(hosts.Insert("nas.test", Must(resolver::NewHostValue({"10.0.0.5"}))));
  Must(hosts.Insert("alias.test", Must(resolver::NewHostValue({"real.test"}))));
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back(fmt::format("10.1.0.{}", i));
  Must(hosts.Insert("many.test", Must(resolver::NewHostValue(many))));
  resolver::SetDefaultHosts(std::move(hosts));
  const auto enhancer = NewEnhancer({
      .enhanced_mode = DNSMode::kFakeIP,
      .fake_ip_pool = Must(fakeip::New({Must(IpPrefix::Parse("198.18.0.1/16"))})),
      .fake_ip_skipper = fakeip::Skipper{.host = {std::make_shared<Suffix>("real.test")}},
  });
  const AddrPort local = test::Loopback(test::FreePort());
  ReCreateServer(local.ToString(), 0, NewService(NewResolver({.main = {upstream}}).main, enhancer));

  ASSERT_OK(Must(ConnectUdp(local))->Write(AsBytes("not a query")));
  ASSERT_OK(WriteFramed(*Must(ConnectTcp({}, local)), Bytes(40, 0xc0)));
  for (const char* net : {"", "tcp"}) {
    const auto client = NewResolver({.main = {{net, local.ToString()}}}).main;
    EXPECT_EQ(Lookup(client, "nas.test"), "10.0.0.5");
    EXPECT_EQ(Lookup(client, "Fake.test"), "198.18.0.4");
    EXPECT_EQ(Lookup(client, "alias.test"), "192.0.2.1");
    EXPECT_EQ(Must(client->LookupIPv4({}, "many.test")).size(), 200u);  // too long for UDP
    EXPECT_FALSE(client->LookupIPv6({}, "fake.test"));
  }
  EXPECT_EQ(enhancer->FindHostByIP(Ip("::ffff:198.18.0.4")), "fake.test");
  EXPECT_EQ(enhancer->FindHostByIP(Ip("192.0.2.1")), "real.test");
  EXPECT_FALSE(enhancer->IsFakeIP(Ip("198.18.0.1")));
}

// Some programs send names beyond ASCII in UTF-8, as a configuration writes them. The server's
// policies and filters see them so, and the mappings give them back so, to be matched by the
// rules and asked for by name through a proxy.
TEST_F(Dns, ANameBeyondAsciiIsSeenAsTheProgramWroteIt) {
  const Upstream upstream("192.0.2.1");
  const Upstream own("192.0.2.2");
  const auto enhancer = NewEnhancer({
      .enhanced_mode = DNSMode::kFakeIP,
      .fake_ip_pool = Must(fakeip::New({Must(IpPrefix::Parse("198.18.0.1/16"))})),
      .fake_ip_skipper = fakeip::Skipper{.host = {std::make_shared<Suffix>("café.test")}},
  });
  const auto resolver =
      NewResolver({.main = {upstream}, .policy = {{"+.café.test", nullptr, {own}}}}).main;
  const AddrPort local = test::Loopback(test::FreePort());
  ReCreateServer(local.ToString(), 0, NewService(resolver, enhancer));
  const auto client = NewResolver({.main = {{.addr = local.ToString()}}}).main;

  EXPECT_EQ(Lookup(client, "www.café.test"), "192.0.2.2");
  EXPECT_EQ(enhancer->FindHostByIP(Ip("192.0.2.2")), "www.café.test");
  const std::string fake = Lookup(client, "naïve.test");
  EXPECT_EQ(enhancer->FindHostByIP(Ip(fake.c_str())), "naïve.test");
}

// A server at the unspecified IPv6 address listens at every address of both families, as the
// inbounds do, and answers a client of the machine at 127.0.0.1 over UDP and TCP alike.
TEST_F(Dns, TheServerAtTheUnspecifiedIpv6AddressAnswersIpv4Clients) {
  const Upstream upstream("192.0.2.1");
  const uint16_t port = test::FreePort();
  ReCreateServer(fmt::format("[::]:{}", port), 0,
                 NewService(NewResolver({.main = {upstream}}).main, NewEnhancer({})));
  for (const char* net : {"", "tcp"}) {
    SCOPED_TRACE(net);
    const auto client = NewResolver({.main = {{net, test::Loopback(port).ToString()}}}).main;
    EXPECT_EQ(Lookup(client, "a.test"), "192.0.2.1");
  }
}

// On a machine of several addresses, a client that asked one other than the one that the system
// would send from drops an answer from that one: the server at every address answers from the
// one that was asked, here 127.0.0.2 where the system would send from 127.0.0.1.
TEST_F(Dns, TheServerAtEveryAddressAnswersFromTheOneThatWasAsked) {
  const Upstream upstream("192.0.2.1");
  const uint16_t port = test::FreePort();
  for (const char* everywhere : {"0.0.0.0", "[::]"}) {
    SCOPED_TRACE(everywhere);
    ReCreateServer(fmt::format("{}:{}", everywhere, port), 0,
                   NewService(NewResolver({.main = {upstream}}).main, NewEnhancer({})));
    const AddrPort asked{IpAddr::V4(127, 0, 0, 2), port};
    EXPECT_EQ(Lookup(NewResolver({.main = {{.addr = asked.ToString()}}}).main, "a.test"),
              "192.0.2.1");
  }
}

// A server that cuts a long reply short may cut it anywhere, even inside a record, so that what
// comes over UDP says only that it was truncated.
TEST_F(Dns, ATruncatedReplyThatCantBeReadIsAskedForAgainOverTcpAtOnce) {
  const AddrPort local = test::Loopback(test::FreePort());
  const test::UdpServer cut(
      [](PacketStream& socket, const Packet& packet) {
        Bytes wire = Must(Answering(Must(Message::Query("a.test", kTypeA)), "192.0.2.66").Pack());
        std::copy_n(packet.data.view().begin(), 2, wire.begin());  // the query's id
        wire[2] |= 2;                                              // truncated
        wire.resize(wire.size() - 3);
        (void)socket.WriteTo(wire, packet.addr);
      },
      local);
  const test::TcpServer whole(
      [](const StreamPtr& conn) {
        const Message query = Must(Message::Parse(Must(ReadFramed(*conn))));
        (void)WriteFramed(*conn, Must(Answering(query, "192.0.2.1").Pack()));
      },
      local);
  const auto resolver = NewResolver({.main = {{.addr = local.ToString()}}}).main;
  const TimePoint start = Now();
  EXPECT_EQ(Lookup(resolver, "a.test"), "192.0.2.1");
  EXPECT_LT(Now() - start, 1s);
  EXPECT_EQ(cut.received(), 1);
}

// A server may leave the question out of a reply that refuses the query itself, as one does that
// takes no EDNS. That reply ends the wait, where one that claims to answer still needs the
// question.
TEST_F(Dns, ARefusalWithoutTheQuestionIsTheReplyAndAnAnswerWithoutItIsNot) {
  const Upstream bare([](const Message& query) {
    std::vector<Message> replies;
    for (const Rcode rcode : {Rcode::kSuccess, Rcode::kFormatError}) {
      Bytes wire = Must(query.Reply(rcode).Pack());
      wire.resize(12);
      wire[5] = 0;  // no question
      replies.push_back(Must(Message::Parse(wire)));
    }
    return replies;
  });
  const auto resolver = NewResolver({.main = {bare}}).main;
  const TimePoint start = Now();
  EXPECT_THAT(Lookup(resolver, "a.test"), testing::HasSubstr("rcode 1"));
  EXPECT_LT(Now() - start, 1s);
}

TEST_F(Dns, TheServerClosesTcpConnectionsBeyondItsLimitAtOnce) {
  const Upstream upstream("192.0.2.1");
  const AddrPort local = test::Loopback(test::FreePort());
  ReCreateServer(local.ToString(), 0,
                 NewService(NewResolver({.main = {upstream}}).main, NewEnhancer({})));
  const Bytes query = Must(Must(Message::Query("a.test", kTypeA)).Pack());
  const auto answered = [&](Stream& conn) {
    conn.SetReadDeadline(After(5s));
    return WriteFramed(conn, query) && ReadFramed(conn);
  };

  std::vector<StreamPtr> held;
  for (size_t i = 0; i < kMaxTcpConnections; ++i) {
    held.push_back(Must(ConnectTcp({}, local)));
    ASSERT_TRUE(answered(*held.back())) << i;
  }
  const StreamPtr refused = Must(ConnectTcp({}, local));
  refused->SetReadDeadline(After(5s));
  const TimePoint start = Now();
  std::array<uint8_t, 1> byte{};
  EXPECT_FALSE(refused->Read(byte));
  EXPECT_LT(Now() - start, 2s);  // closed, not left to its idle time-out

  held.front()->Close();
  Sleep(50ms);
  EXPECT_TRUE(answered(*Must(ConnectTcp({}, local))));
  for (size_t i = 1; i < held.size(); i += 50) EXPECT_TRUE(answered(*held[i])) << i;
}

TEST_F(Dns, ADhcpOfferNamesTheServers) {
  const test::UdpServer dhcp([](PacketStream& socket, const Packet& discovery) {
    Bytes offer = ToBytes(discovery.data.view().first(240));
    offer[0] = 2;
    Append(offer, Bytes{53, 1, 2, 0, 6, 8, 10, 0, 0, 1, 10, 0, 0, 2, 255});
    Bytes for_another = offer;
    for_another[4] ^= 1;
    for_another[249] = 66;
    for (const Bytes& sent : {for_another, offer}) (void)socket.WriteTo(sent, discovery.addr);
  });
  EXPECT_THAT(Must(AskDhcp({}, *Must(ListenUdp({})), dhcp.addr(), Bytes(6, 2))),
              testing::ElementsAre(Ip("10.0.0.1"), Ip("10.0.0.2")));
}

}  // namespace
}  // namespace kestrune::dns
