#include "core/Corvane/listener/tun/handler.h"

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "core/Corvane/listener/tun/finder.h"
#include "core/Corvane/listener/tun/ping_flows.h"
#include "tests/support/held_dns.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::tun {
namespace {

// Takes what the handler passes on, and says what it took.
class Recorder final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override {
    ++streams;
    conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override { ++datagrams; }
  int streams = 0;
  int datagrams = 0;
};

Handler MakeHandler(Tunnel& tunnel, std::vector<std::string_view> targets,
                    bool no_forwarding = false) {
  HandlerOptions options{.inet4_address = {*IpPrefix::Parse("198.18.0.1/30")},
                         .inet6_address = {*IpPrefix::Parse("fdfe:dcba:9876::1/126")},
                         .disable_icmp_forwarding = no_forwarding};
  for (const std::string_view target : targets)
    options.dns_hijack.push_back(*AddrPort::Parse(target));
  return Handler(bridge::ListenerHandler(tunnel, InboundType::kTun, {.in_name = "DEFAULT-TUN"}, {}),
                 std::move(options));
}

TEST(TunHandler, HijacksWhatTheTargetsName) {
  Recorder tunnel;
  const struct {
    std::vector<std::string_view> targets;
    std::string_view destination;
    bool hijacked;
  } cases[] = {
      {{"0.0.0.0:53"}, "192.0.2.1:53", true},
      {{"0.0.0.0:53"}, "192.0.2.1:5353", false},
      // An unspecified address hijacks port 53 whatever its own port, and only port 53.
      {{"0.0.0.0:5353"}, "192.0.2.1:53", true},
      {{"0.0.0.0:5353"}, "192.0.2.1:5353", false},
      {{"192.0.2.1:5353"}, "192.0.2.1:5353", true},
      {{"192.0.2.1:5353"}, "192.0.2.2:5353", false},
      {{"[::]:53"}, "[2001:db8::1]:53", true},
      {{}, "198.18.0.2:53", false},  // the adapter's own server is added by the options
  };
  for (const auto& [targets, destination, hijacked] : cases) {
    EXPECT_EQ(MakeHandler(tunnel, targets).ShouldHijackDns(*AddrPort::Parse(destination)), hijacked)
        << destination;
  }
}

// Each query waits for the upstream until it is let go, as those for names that no cache holds do.
TEST(TunHandler, HoldsABoundedNumberOfHijackedQueriesUnderWay) {
  struct Replies : WriteBacker {
    Status WriteBack(ByteView, const NetAddr&) override {
      ++count;
      return {};
    }
    std::atomic<int> count = 0;
  };
  test::HeldDns upstream;
  Recorder tunnel;
  const Handler handler = MakeHandler(tunnel, {"0.0.0.0:53"});
  const auto replies = std::make_shared<Replies>();
  for (int i = 0; i < 3000; ++i) {
    handler.NewPacket(Buffer::CopyOf(test::HeldDns::kQuery), *AddrPort::Parse("198.18.0.1:5000"),
                      *AddrPort::Parse("192.0.2.1:53"), "key", replies, 300s);
  }
  EXPECT_FALSE(
      test::WaitFor([&] { return upstream.Most() > 1024; }, std::chrono::milliseconds(500)))
      << upstream.Most();
  EXPECT_GT(upstream.Most(), 0);
  upstream.Release();
  EXPECT_TRUE(test::WaitFor([&] { return upstream.UnderWay() == 0; }));
  EXPECT_TRUE(test::WaitFor([&] { return replies->count == upstream.Most(); }));
  EXPECT_EQ(tunnel.datagrams, 0);
}

// A program that takes no more than 512 bytes over UDP, or than its EDNS says, has a longer reply
// cut by its socket and can't read it; marked as truncated, the reply sends it to TCP instead.
TEST(TunHandler, CutsAHijackedReplyToWhatItsAskerTakes) {
  struct ManyAddresses : resolver::Service {
    Result<dns::Message> ServeMsg(const Context&, const dns::Message& query) override {
      dns::Message reply = query.Reply();
      for (uint8_t i = 0; i < 100; ++i) reply.AddAddress(IpAddr::V4(192, 0, 2, i), 60);
      return reply;
    }
  };
  struct Replies : WriteBacker {
    Status WriteBack(ByteView reply, const NetAddr&) override {
      const std::lock_guard lock(mutex);
      taken = ToBytes(reply);
      return {};
    }
    std::mutex mutex;
    std::optional<Bytes> taken;
  };
  resolver::SetDefaultService(std::make_shared<ManyAddresses>());
  const ScopeExit uninstall([] { resolver::SetDefaultService(nullptr); });
  Recorder tunnel;
  const Handler handler = MakeHandler(tunnel, {"0.0.0.0:53"});
  const struct {
    std::optional<uint16_t> edns;
    size_t most;
    bool truncated;
  } cases[] = {{std::nullopt, 512, true}, {1232, 1232, true}, {4096, 2048, false}};
  for (const auto& [edns, most, truncated] : cases) {
    Bytes query = ToBytes(test::HeldDns::kQuery);
    if (edns) {
      query[11] = 1;  // an OPT record with the size that the asker takes
      Append(query, Bytes{0, 0, 41, uint8_t(*edns >> 8), uint8_t(*edns), 0, 0, 0, 0, 0, 0});
    }
    const auto replies = std::make_shared<Replies>();
    handler.NewPacket(Buffer::CopyOf(query), *AddrPort::Parse("198.18.0.1:5000"),
                      *AddrPort::Parse("192.0.2.1:53"), "key", replies, 300s);
    ASSERT_TRUE(test::WaitFor([&] {
      const std::lock_guard lock(replies->mutex);
      return replies->taken.has_value();
    }));
    const dns::Message reply = test::Must(dns::Message::Parse(*replies->taken));
    EXPECT_LE(replies->taken->size(), most) << most;
    EXPECT_EQ(reply.flags().truncated, truncated) << most;
    EXPECT_EQ(reply.Addresses().size() == 100, !truncated) << most;
  }
}

// A datagram to a hijacked server that is itself a reply gets none, as two servers answering each
// other's replies, or a forged source, would keep them at it for good.
TEST(TunHandler, AnswersNoHijackedDatagramThatIsAReply) {
  struct Replies : WriteBacker {
    Status WriteBack(ByteView reply, const NetAddr&) override {
      const std::lock_guard lock(mutex);
      ids.push_back(test::Must(dns::Message::Parse(reply)).id());
      return {};
    }
    std::vector<uint16_t> Ids() {
      const std::lock_guard lock(mutex);
      return ids;
    }
    std::mutex mutex;
    std::vector<uint16_t> ids;
  };
  test::HeldDns upstream;
  upstream.Release();
  Recorder tunnel;
  const Handler handler = MakeHandler(tunnel, {"0.0.0.0:53"});
  const auto replies = std::make_shared<Replies>();
  Bytes reply = ToBytes(test::HeldDns::kQuery);
  reply[1] = 1;
  reply[2] |= 0x80;  // QR
  Bytes query = ToBytes(test::HeldDns::kQuery);
  query[1] = 2;
  for (const Bytes& sent : {reply, query}) {
    handler.NewPacket(Buffer::CopyOf(sent), *AddrPort::Parse("192.0.2.2:53"),
                      *AddrPort::Parse("192.0.2.1:53"), "key", replies, 300s);
  }
  ASSERT_TRUE(test::WaitFor([&] { return !replies->Ids().empty(); }));
  Sleep(100ms);
  EXPECT_EQ(replies->Ids(), std::vector<uint16_t>{0xab02});
}

TEST(TunHandler, AnswersPingsToItselfAndForwardsTheRest) {
  Recorder tunnel;
  const Handler handler = MakeHandler(tunnel, {});
  const IpAddr client = IpAddr::V4(198, 18, 0, 1);
  for (const std::string_view own : {"198.18.0.2", "fdfe:dcba:9876::2"}) {
    EXPECT_EQ(test::Must(handler.PrepareConnection("icmp", client, *IpAddr::Parse(own))), nullptr);
  }
  // Other networks are the stack's business.
  EXPECT_EQ(test::Must(handler.PrepareConnection("tcp", client, IpAddr::LoopbackV4())), nullptr);
  const Handler quiet = MakeHandler(tunnel, {}, true);
  EXPECT_EQ(test::Must(quiet.PrepareConnection("icmp", client, IpAddr::LoopbackV4())), nullptr);
  // Forwarded: a socket that reaches the real destination.
  const auto socket = test::Must(handler.PrepareConnection("icmp", client, IpAddr::LoopbackV4()));
  ASSERT_NE(socket, nullptr);
  const Bytes request = {8, 0, 0xf7, 0xfd, 0, 1, 0, 1};  // an echo request with its checksum
  const Result<Bytes> reply = socket->Exchange(request, std::chrono::seconds(5));
  ASSERT_OK(reply);
  EXPECT_EQ(reply->at(0), 0);  // an echo reply
  EXPECT_EQ(reply->at(7), 1);
}

// The stack's ping flows ask the handler of IPv6 pings as of IPv4's: a real destination's echoes go
// there, and one that can't be reached answers none, where every IPv6 ping had a fake reply.
TEST(TunHandler, ForwardsIpv6PingsAsTheStacksFlowsAskForThem) {
  Recorder tunnel;
  PingFlows flows(std::make_shared<const Handler>(MakeHandler(tunnel, {})), 1s);
  const IpAddr client = *IpAddr::Parse("fdfe:dcba:9876::1");
  const Bytes request = {128, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};  // the system sums it
  EXPECT_FALSE(flows.Answer(true, client, *IpAddr::Parse("::1"), request).local);
  const PingFlows::Outcome unreachable =
      flows.Answer(true, client, *IpAddr::Parse("2001:db8::dead"), request);
  EXPECT_FALSE(unreachable.local);
  EXPECT_FALSE(unreachable.reply);
  // The adapter's own address is still answered by the stack.
  EXPECT_TRUE(flows.Answer(true, client, *IpAddr::Parse("fdfe:dcba:9876::2"), request).local);
}

TEST(TunFinder, NeverNamesTheAdapter) {
  // With loopback as the adapter, there is nothing left for a loopback destination.
  DialerInterfaceFinder finder("lo", nullptr);
  EXPECT_EQ(finder.FindInterfaceName(IpAddr::LoopbackV4()), kInvalidInterface);
  DialerInterfaceFinder other("kt-none", nullptr);
  EXPECT_EQ(other.FindInterfaceName(IpAddr::LoopbackV4()), "lo");
}

}  // namespace
}  // namespace kestrune::tun
