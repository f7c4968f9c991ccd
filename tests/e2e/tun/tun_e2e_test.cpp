// The real core in TUN mode, in namespaces of the test's own: a client whose default route is the
// adapter reaches a server through the engine, with each stack.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/runtime/socket.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/linux/netlink.h"
#include "platform/tun.h"
#include "tests/support/core/api_client.h"
#include "tests/support/core/core_process.h"
#include "tests/support/lossy/lossy_device.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune {
namespace {

using test::Must;
using test::NamespacePair;
using test::RunningCore;

// "system" or "system/gso": a stack, and whether the adapter takes whole segments.
std::string Config(std::string_view variant, bool enable = true) {
  const CutText parts = Cut(variant, "/");
  return fmt::format(R"(log-level: debug
ipv6: false
rules: ['MATCH,DIRECT']
hosts: {{tun.example.com: {}}}
dns:
  enable: true
  ipv6: false
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: [{}]
tun:
  enable: {}
  stack: {}
  gso: {}
  auto-route: true
  auto-detect-interface: true
  inet6-address: []
)",
                     NamespacePair::ServiceAddress(), NamespacePair::ServerLinkAddress(), enable,
                     parts.before, parts.after == "gso");
}

// The servers of the server namespace, made by a thread that sits in it.
struct Servers {
  explicit Servers(const NamespacePair& pair) {
    std::thread([&] {
      pair.EnterServer();
      tcp.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
      udp.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
    }).join();
  }
  std::optional<test::EchoServer> tcp;
  std::optional<test::UdpEchoServer> udp;
};

// Echoes `size` bytes on each of `count` connections at once.
Status EchoMany(const AddrPort& target, int count, size_t size) {
  std::vector<Status> results(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      Result<StreamPtr> conn = ConnectTcp(Context().WithTimeout(10s), target);
      results[i] = conn ? test::CheckEcho(**conn, size) : Status(Fail(conn.error()));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Status& result : results) TRY(result);
  return {};
}

// The core's own connection to `target` carries an echo, while another program's, bound to each of
// `links` (the empty name binds it to none), is refused at once.
void ExpectOnlyTheCoresOwnReach(RunningCore& core, const AddrPort& target,
                                const std::vector<std::string>& links = {std::string()}) {
  const Result<StreamPtr> own = core.Connect(target);
  ASSERT_OK(own) << core.Log();
  EXPECT_OK(test::CheckEcho(**own, 1 << 16)) << core.Log();
  for (const std::string& link : links) {
    SCOPED_TRACE("bound to " + link);
    const Result<StreamPtr> other =
        ConnectTcp(Context().WithTimeout(5s), target, {.interface_name = link});
    ASSERT_FALSE(other);
    EXPECT_FALSE(other.error().IsTimeout()) << other.error().text();
  }
}

std::string Routing(const NamespacePair& pair) {
  return pair.InClient({"ip", "rule", "show"}) + pair.InClient({"ip", "-6", "rule", "show"}) +
         pair.InClient({"ip", "link", "show"});
}

// With the IPv6 routes of every table, where the strict route's refusal of IPv6 lies.
std::string RoutingWithIpv6Routes(const NamespacePair& pair) {
  return Routing(pair) + pair.InClient({"ip", "-6", "route", "show", "table", "all"});
}

// The routes of the table that the adapter's rules look up, of one family, which the system has
// only while it holds some.
std::string RoutesOfTheAdaptersTable(const NamespacePair& pair, bool ipv6) {
  std::string routes;
  const std::string all =
      pair.InClient({"ip", ipv6 ? "-6" : "-4", "route", "show", "table", "all"});
  for (const std::string_view line : Split(all, "\n")) {
    if (Contains(line, "table 2022")) routes += std::string(line) + "\n";
  }
  return routes;
}

// The policy rules and the routes of their table, which name the adapter, and not its index or
// state, which change with each adapter.
std::string RulesAndTheirTable(const NamespacePair& pair) {
  return pair.InClient({"ip", "rule", "show"}) + pair.InClient({"ip", "-6", "rule", "show"}) +
         RoutesOfTheAdaptersTable(pair, false) + RoutesOfTheAdaptersTable(pair, true);
}

// As on a machine whose IPv6 is switched off, which every link made after it inherits.
void SwitchOffIpv6(const NamespacePair& pair) {
  pair.InClient({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                 "net.ipv6.conf.default.disable_ipv6=1"});
}

class TunStack : public testing::TestWithParam<std::string_view> {
 protected:
  TunStack() { pair_.EnterClient(); }

  // A connection through the adapter that has carried an echo of `bytes`.
  StreamPtr Echoing(size_t bytes) const {
    const StreamPtr conn = Must(ConnectTcp(Context().WithTimeout(10s), servers_.tcp->addr()));
    EXPECT_OK(test::CheckEcho(*conn, bytes));
    return conn;
  }

  // A read of a connection that the stack was to end, begun about `start`: it ended by the peer's
  // reset, not by the reader's own deadline, and soon.
  static void ExpectEndedSoon(const Result<size_t>& read, TimePoint start) {
    ASSERT_FALSE(read) << "read " << *read << " bytes";
    EXPECT_FALSE(read.error().IsTimeout());
    EXPECT_LT(Now() - start, 5s);
  }

  NamespacePair pair_{"tun"};
  Servers servers_{pair_};
};

TEST_P(TunStack, CarriesTcpUdpPingsAndHijackedDns) {
  const std::string before = Routing(pair_);
  std::optional<RunningCore> running(std::in_place, Config(GetParam()));
  RunningCore& core = *running;
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();

  const AddrPort tcp = servers_.tcp->addr();
  EXPECT_OK(EchoMany(tcp, 16, 4 << 20));

  const PacketStreamPtr udp = Must(ListenUdp({IpAddr::AnyV4(), 0}));
  EXPECT_OK(test::CheckEcho(*udp, servers_.udp->addr(), 1200));
  // Larger than the adapter's MTU, so that the client's kernel sends it in fragments.
  EXPECT_OK(test::CheckEcho(*udp, servers_.udp->addr(), 12000));

  EXPECT_OK(test::RunProgram(
      {"ping", "-c", "3", "-i", "0.2", "-W", "3", NamespacePair::ServiceAddress().ToString()}));
  // One that comes in fragments.
  EXPECT_OK(test::RunProgram({"ping", "-c", "2", "-i", "0.2", "-W", "3", "-s", "10000",
                              NamespacePair::ServiceAddress().ToString()}));

  // Any address on port 53 is answered by the engine: with the name's address, or with one of its
  // fake range that leads there.
  for (const std::string_view transport : {"+notcp", "+tcp"}) {
    const std::string answer(Trim(Must(test::RunProgram(
        {"kdig", "@192.0.2.53", "tun.example.com", "A", "+short", std::string(transport)}))));
    const IpAddr fake = Must(IpAddr::Parse(answer));
    EXPECT_TRUE(fake == NamespacePair::ServiceAddress() ||
                IpPrefix(IpAddr::V4(198, 18, 0, 0), 16).Contains(fake))
        << answer;
    EXPECT_OK(EchoMany({fake, tcp.port}, 1, 1 << 16));
  }
  running.reset();
  EXPECT_EQ(Routing(pair_), before);
}

// Reordering, which nftables can't do by itself: it turns 1% of the adapter's packets, both ways,
// aside to a TUN device of the test's own, which gives each back to the kernel behind the next one,
// so that it goes on after packets that came later.
class Reordering {
 public:
  explicit Reordering(const NamespacePair& pair)
      : held_(test::WithLoss(test::OpenTun(pair.client(), "kt-held", 9000), 0, 1)) {
    for (const char* setting :
         {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
          "net.ipv4.conf.kt-held.rp_filter=0", "net.ipv4.conf.kt-held.accept_local=1"}) {
      pair.InClient({"sysctl", "-qw", setting});
    }
    relay_ = std::thread([this] {
      while (Result<Buffer> packet = held_->ReadPacket()) {
        if (held_->WritePacket(packet->view())) ++passed_;
      }
    });
  }
  ~Reordering() {
    held_->Close();
    relay_.join();
  }

  // Once the core has made its adapter.
  void Start(const NamespacePair& pair) const {
    std::string rules = "add table netdev kt; ";
    for (const std::string_view hook : {"ingress", "egress"}) {
      rules += fmt::format(
          "add chain netdev kt {0} {{ type filter hook {0} device Corvane priority 0; }}; "
          "add rule netdev kt {0} numgen random mod 100 < 1 fwd to kt-held; ",
          hook);
    }
    pair.InClient({"nft", rules});
  }
  int64_t passed() const { return passed_; }

 private:
  const ipstack::PacketDevicePtr held_;
  std::atomic<int64_t> passed_ = 0;
  std::thread relay_;
};

// 1% of the packets are lost on the way to the server, and 1% of those through the adapter, where
// the user-space stack must recover them; 1% more through the adapter come late.
TEST_P(TunStack, DeliversEveryByteDespiteLossAndReordering) {
  pair_.InServer({"nft",
                  "add table inet kt; add chain inet kt in { type filter hook input priority 0; }; "
                  "add chain inet kt out { type filter hook output priority 0; }; "
                  "add rule inet kt in numgen random mod 100 < 1 drop; "
                  "add rule inet kt out numgen random mod 100 < 1 drop"});
  pair_.InClient({"nft",
                  "add table inet kt; add chain inet kt in { type filter hook input priority 0; }; "
                  "add chain inet kt out { type filter hook output priority 0; }; "
                  "add rule inet kt in iifname Corvane numgen random mod 100 < 1 counter drop; "
                  "add rule inet kt out oifname Corvane numgen random mod 100 < 1 counter drop"});
  const Reordering reordering(pair_);
  RunningCore core(Config(GetParam()));
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  reordering.Start(pair_);
  EXPECT_OK(EchoMany(servers_.tcp->addr(), 4, 8 << 20));
  const std::string dropped = pair_.InClient({"nft", "list table inet kt"});
  EXPECT_FALSE(Contains(dropped, "packets 0 ")) << dropped;
  EXPECT_GT(reordering.passed(), 10);
}

TEST_P(TunStack, SwitchingOnAndOffLeavesNothingBehind) {
  RunningCore core(Config(GetParam(), false));
  const std::string before = Routing(pair_);
  const auto descriptors = [&] {
    return Must(test::RunProgram({"ls", fmt::format("/proc/{}/fd", core.pid())}));
  };
  const size_t open_before = Split(descriptors(), "\n").size();
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(core.Reload(Config(GetParam(), true)), "");
    ASSERT_OK(EchoMany(servers_.tcp->addr(), 1, 1 << 10)) << round;
    ASSERT_EQ(core.Reload(Config(GetParam(), false)), "");
  }
  EXPECT_EQ(Routing(pair_), before);
  // An adapter closed by the core itself is not one that went away.
  EXPECT_FALSE(Contains(core.Log(), "[TUN] read packet")) << core.Log();
  // The loops may keep a socket or two spare, not one for each round.
  EXPECT_LE(Split(descriptors(), "\n").size(), open_before + 2);
}

// A program's connection made through an adapter that has since been switched off and on is one
// that the new stack has never heard of: it ends at the program's next word, as with any host that
// knows no such connection, rather than when the program's TCP gives up after many minutes.
TEST_P(TunStack, AConnectionThroughAnEarlierAdapterIsReset) {
  RunningCore core(Config(GetParam()));
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  const StreamPtr conn = Echoing(1 << 10);
  ASSERT_EQ(core.Reload(Config(GetParam(), false)), "");
  ASSERT_EQ(core.Reload(Config(GetParam(), true)), "");

  conn->SetDeadline(After(20s));
  const TimePoint start = Now();
  (void)conn->Write(AsBytes("more"));
  Buffer room(16);
  ExpectEndedSoon(conn->Read(room.span()), start);
}

// A program that only waits for the server's next word hears, as TUN mode is switched off, that
// its connection has ended with the adapter, and doesn't wait on forever.
TEST_P(TunStack, AProgramWaitingToReadHearsThatTheAdapterWentAway) {
  RunningCore core(Config(GetParam()));
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  const StreamPtr conn = Echoing(100 << 10);
  TaskGroup reader;
  Result<size_t> read = 0;
  reader.Spawn([&] {
    Buffer room(16);
    conn->SetReadDeadline(After(20s));
    read = conn->Read(room.span());
  });
  Sleep(200ms);
  const TimePoint start = Now();
  ASSERT_EQ(core.Reload(Config(GetParam(), false)), "");
  reader.Wait();
  ExpectEndedSoon(read, start);
}

// The UDP sessions that came through the adapter end with TUN mode, and give back their sockets,
// rather than wait out their minute of silence for programs that can no longer reach them; a
// reload that keeps the adapter keeps them too.
TEST_P(TunStack, SwitchingOffEndsTheUdpSessionsThatTheAdapterCarried) {
  const test::ApiClient api;
  const std::string settings = api.Settings();
  RunningCore core(Config(GetParam()) + settings);
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  const PacketStreamPtr udp = Must(ListenUdp({IpAddr::AnyV4(), 0}));
  ASSERT_OK(test::CheckEcho(*udp, servers_.udp->addr(), 100));
  const auto open = [&] { return api.Json("/connections")["connections"].size(); };
  ASSERT_EQ(open(), 1u);
  ASSERT_EQ(core.Reload(Config(GetParam()) + settings), "");
  EXPECT_EQ(open(), 1u);
  ASSERT_EQ(core.Reload(Config(GetParam(), false) + settings), "");
  EXPECT_TRUE(test::WaitFor([&] { return open() == 0; }, 10s)) << open() << " still open";
}

// A UDP session that came through the adapter ends once it has been silent both ways for the
// adapter's UDP time-out, where that is shorter than the dispatcher's minute, and gives back its
// socket; one that goes on talking keeps it past the time-out.
TEST_P(TunStack, EndsAUdpSessionSilentForTheUdpTimeout) {
  const test::ApiClient api;
  RunningCore core(Config(GetParam()) + "  udp-timeout: 3\n" + api.Settings());
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  const auto open = [&] { return api.Json("/connections")["connections"].AsList(); };
  const PacketStreamPtr udp = Must(ListenUdp({IpAddr::AnyV4(), 0}));
  std::string session;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) Sleep(1s);
    ASSERT_OK(test::CheckEcho(*udp, servers_.udp->addr(), 100));
    const ValueList listed = open();
    ASSERT_EQ(listed.size(), 1u) << ToJson(Value(listed));
    if (i == 0) session = listed[0]["id"].AsString();
    EXPECT_EQ(listed[0]["id"].AsString(), session) << "a talking session ended after " << i << " s";
  }
  EXPECT_TRUE(test::WaitFor([&] { return open().empty(); }, 10s)) << open().size();
}

// The same for programs whose connections are busy both ways, as the core ends or TUN mode is
// switched off: each hears it, however far what the kernel's side sent it had got.
TEST_P(TunStack, ProgramsInTheMiddleOfATransferHearThatTheAdapterWentAway) {
  for (const std::string_view way : {"signal", "pipe", "reload"}) {
    SCOPED_TRACE(way);
    RunningCore core(Config(GetParam()));
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    std::vector<StreamPtr> conns;
    for (int i = 0; i < 8; ++i) conns.push_back(Echoing(1000));
    std::vector<Result<size_t>> reads(conns.size(), 0);
    TaskGroup transfers;
    for (size_t i = 0; i < conns.size(); ++i) {
      conns[i]->SetDeadline(After(20s));
      transfers.Spawn([&, i] {
        const Bytes chunk = test::PatternBytes(16 << 10);
        while (conns[i]->Write(chunk)) {
        }
      });
      transfers.Spawn([&, i] {
        Buffer room(64 << 10);
        while ((reads[i] = conns[i]->Read(room.span()))) {
        }
        conns[i]->Close();
      });
    }
    Sleep(500ms);
    const TimePoint start = Now();
    if (way == "signal") {
      kill(core.pid(), SIGTERM);
      EXPECT_EQ(core.WaitForExit().value_or(-1), 0);
    } else if (way == "pipe") {
      core.pipe().Close();
      EXPECT_EQ(core.WaitForExit().value_or(-1), 0);
    } else {
      ASSERT_EQ(core.Reload(Config(GetParam(), false)), "");
    }
    transfers.Wait();
    for (const Result<size_t>& read : reads) ExpectEndedSoon(read, start);
  }
}

// The same for programs whose connections are still being made as TUN mode is switched off: each
// that the adapter has set up hears that it has ended, also one that the stack had yet to hand on,
// and one that asks as the adapter goes is refused, or made by the namespace's own route.
TEST_P(TunStack, ProgramsConnectingAsTheAdapterGoesAwayHearThatItDid) {
  RunningCore core(Config(GetParam()));
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  const IpPrefix adapter = *IpPrefix::Parse("198.18.0.0/15");
  // Each program holds only its latest connections, those that the switch can have caught being
  // made: all that a second of connecting makes would take more descriptors than a process has.
  constexpr size_t kHeld = 1024;
  std::vector<std::deque<StreamPtr>> made(8);
  std::atomic<bool> switched = false;
  // Connects that waited out their own time-out, as one whose SYN the adapter held as it went does.
  std::atomic<int> waited_out = 0;
  std::vector<std::thread> connecting;
  // Joined however the test ends: a thread left running ends the whole test program.
  const auto stop = [&] {
    switched = true;
    for (std::thread& thread : connecting) {
      if (thread.joinable()) thread.join();
    }
  };
  const ScopeExit stopped(stop);
  for (std::deque<StreamPtr>& held : made) {
    connecting.emplace_back([&] {
      while (!switched) {
        Result<StreamPtr> conn = ConnectTcp(Context().WithTimeout(2s), servers_.tcp->addr());
        if (!conn) {
          waited_out += conn.error().IsTimeout();
          continue;
        }
        // Once the adapter has gone, connections take the namespace's own route.
        if (!adapter.Contains((*conn)->LocalAddr().endpoint().addr)) break;
        held.push_back(std::move(*conn));
        if (held.size() > kHeld) held.pop_front();
      }
    });
  }
  Sleep(500ms);
  const TimePoint start = Now();
  const std::string refused = core.Reload(Config(GetParam(), false));
  stop();
  ASSERT_EQ(refused, "");
  size_t count = 0;
  int waiting = 0;
  for (const std::deque<StreamPtr>& held : made) {
    for (const StreamPtr& conn : held) {
      // A read past its deadline fails without a look at what has come: the ones after a
      // connection that waited it out have a moment of their own.
      conn->SetReadDeadline(std::max(start + 10s, After(100ms)));
      Buffer room(16);
      const Result<size_t> read = conn->Read(room.span());
      waiting += !read && read.error().IsTimeout();
      ++count;
    }
  }
  ASSERT_GT(count, 0);
  EXPECT_EQ(waiting, 0) << "of " << count;
  EXPECT_EQ(waited_out, 0);
}

// The adapter deleted under a running core, as another program or the system may do: the core
// says so in its log, where the user looks to learn why his traffic stopped, and TUN mode ends with
// it, so that the same configuration applied again brings it back.
TEST_P(TunStack, SaysSoWhenTheAdapterGoesAway) {
  RunningCore core(Config(GetParam()));
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  ASSERT_OK(EchoMany(servers_.tcp->addr(), 1, 1 << 10));
  ASSERT_OK(test::RunProgram({"ip", "link", "delete", "Corvane"}));
  EXPECT_TRUE(core.WaitForLog("[TUN] read packet")) << core.Log();
  EXPECT_TRUE(core.WaitForLog("TUN mode is off")) << core.Log();
  ASSERT_EQ(core.Reload(Config(GetParam())), "");
  EXPECT_OK(test::RunProgram({"ip", "link", "show", "Corvane"}));
  EXPECT_OK(EchoMany(servers_.tcp->addr(), 1, 1 << 10));
}

// Settings with TUN mode off and, in its place, a TUN inbound of `listeners`, t1 on the adapter
// kt-named, that takes the machine's routes strictly and has `addresses` of its own.
std::string StrictNamedInbound(std::string_view stack, std::string_view addresses) {
  return Config(stack, false) +
         fmt::format(
             "listeners:\n- {{name: t1, type: tun, device: kt-named, stack: {}, "
             "auto-route: true, auto-detect-interface: true, strict-route: true, {}}}\n",
             Cut(stack, "/").before, addresses);
}

// A TUN inbound of `listeners` whose adapter is deleted ends as the one of the `tun` section does,
// so that the same configuration applied again brings its adapter back.
TEST_P(TunStack, ANamedInboundEndsWithItsAdapter) {
  const std::string config =
      Config(GetParam(), false) +
      fmt::format(
          "listeners:\n- {{name: t1, type: tun, device: kt-named, stack: {}, "
          "inet4-address: [198.19.0.1/30]}}\n",
          Cut(GetParam(), "/").before);
  RunningCore core(config);
  ASSERT_TRUE(core.WaitForLog("Tun[t1] proxy listening at")) << core.Log();
  ASSERT_OK(test::RunProgram({"ip", "link", "delete", "kt-named"}));
  EXPECT_TRUE(core.WaitForLog("Listener t1 has stopped by itself")) << core.Log();
  ASSERT_EQ(core.Reload(config), "");
  EXPECT_OK(test::RunProgram({"ip", "link", "show", "kt-named"})) << core.Log();
}

// A patch of the running settings that leaves TUN alone, as one of the mode does, leaves the
// adapter and the connections through it as they are.
TEST_P(TunStack, APatchOfOtherSettingsKeepsTheAdapterAndItsConnections) {
  const test::ApiClient api;
  RunningCore core(Config(GetParam()) + api.Settings());
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  const StreamPtr conn = Echoing(1 << 10);
  EXPECT_THAT(api.Ask("PATCH /configs", R"({"mode":"global"})"), testing::StartsWith("204"));
  conn->SetDeadline(After(10s));
  EXPECT_OK(test::CheckEcho(*conn, 1 << 10)) << core.Log();
}

// The kernel's side of a connection that the system stack carries reaches its program through the
// adapter, where nothing lies between: it sends at once, whatever congestion control the system
// would give it, rather than paced, each burst waiting for a timer of its own, which held a
// transfer to well under what the adapter carries.
TEST(TunSystemStack, SendsToProgramsUnpacedWhateverTheSystemsDefault) {
  NamespacePair pair("tunc");
  pair.EnterClient();
  const Servers servers(pair);
  // One that paces, as the program's own connection shows.
  pair.InClient({"sysctl", "-qw", "net.ipv4.tcp_congestion_control=bbr"});
  for (const std::string_view stack : {"system", "mixed"}) {
    SCOPED_TRACE(stack);
    RunningCore core(Config(stack));
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    const StreamPtr conn = Must(ConnectTcp(Context().WithTimeout(10s), servers.tcp->addr()));
    ASSERT_OK(test::CheckEcho(*conn, 1 << 16));
    const std::string program =
        pair.InClient({"ss", "-Htin", "dst", servers.tcp->addr().ToString(), "src", "198.18.0.1"});
    EXPECT_TRUE(Contains(program, "bbr")) << program;
    // From the adapter's address to the one that stands for the program.
    const std::string kernel =
        pair.InClient({"ss", "-Htin", "state", "established", "dst", "198.18.0.2"});
    EXPECT_TRUE(Contains(kernel, "198.18.0.1:")) << kernel;
    EXPECT_FALSE(Contains(kernel, "bbr")) << kernel;
  }
}

// A patch of the running settings after the listeners have stopped leaves TUN mode off with them,
// as it leaves the local ports closed.
TEST(TunRoutes, StaysOffThroughAPatchAfterTheListenersHaveStopped) {
  NamespacePair pair("tunp");
  pair.EnterClient();
  const test::ApiClient api;
  RunningCore core(Config("system") + api.Settings());
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  core.Call("stopListener");
  ASSERT_FALSE(test::RunProgram({"ip", "link", "show", "Corvane"}));
  EXPECT_THAT(api.Ask("PATCH /configs", R"({"mode":"global"})"), testing::StartsWith("204"));
  EXPECT_EQ(api.Json("/configs")["tun"]["enable"], false);
  EXPECT_FALSE(test::RunProgram({"ip", "link", "show", "Corvane"})) << core.Log();
}

// A TUN inbound of `listeners` gives back its rules as the core ends, as the one of the `tun`
// section does, and with them, where its adapter has no IPv6 address, the strict route's refusal
// of IPv6, which would otherwise keep the machine's IPv6 off every link once the core is gone.
TEST(TunRoutes, ANamedInboundGivesItsRulesBackAsTheCoreEnds) {
  NamespacePair pair("tune");
  pair.EnterClient();
  const std::string before = RoutingWithIpv6Routes(pair);
  {
    RunningCore core(StrictNamedInbound("system", "inet4-address: [198.19.0.1/30]"));
    ASSERT_TRUE(core.WaitForLog("Tun[t1] proxy listening at")) << core.Log();
  }
  EXPECT_EQ(RoutingWithIpv6Routes(pair), before);
}

// A core that is asked to end, as the app asks one that it started itself and the helper service
// its own, and as the system asks every program as it shuts down, ends as when the app closes its
// pipe: with its rules given back, the strict route's refusal of IPv6 among them, which would
// otherwise keep the machine's IPv6 off every link once the core is gone.
TEST(TunRoutes, GivesItsRulesBackWhenAskedToEnd) {
  NamespacePair pair("tunt");
  pair.EnterClient();
  const std::string before = RoutingWithIpv6Routes(pair);
  for (const std::string_view signal : {"-TERM", "-INT"}) {
    SCOPED_TRACE(signal);
    RunningCore core(Config("system") + "  strict-route: true\n");
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    ASSERT_OK(test::RunProgram({"kill", std::string(signal), std::to_string(core.pid())}));
    EXPECT_EQ(core.WaitForExit().value_or(-1), 0);
    EXPECT_EQ(RoutingWithIpv6Routes(pair), before);
  }
}

// What the helper service does once the core that it started is gone, and what the next core does
// when it starts.
TEST_P(TunStack, RemovesWhatAKilledCoreLeftBehind) {
  const std::string before = Routing(pair_);
  {
    RunningCore core(Config(GetParam()));
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    ASSERT_OK(test::RunProgram({"kill", "-KILL", std::to_string(core.pid())}));
    (void)core.WaitForExit();
  }
  const std::string left = Routing(pair_);
  ASSERT_TRUE(Contains(left, "lookup 2022")) << left;  // the rules outlive the process
  {
    RunningCore next(Config(GetParam()));
    ASSERT_TRUE(next.WaitForLog("Tun adapter listening at")) << next.Log();
    const std::string rules = pair_.InClient({"ip", "rule", "show"});
    EXPECT_EQ(Split(rules, "lookup 2022").size(), 2u) << rules;
    ASSERT_OK(test::RunProgram({"kill", "-KILL", std::to_string(next.pid())}));
    (void)next.WaitForExit();
  }
  ASSERT_OK(platform::RemoveTunLeftovers());  // this thread is in the client's namespace
  EXPECT_EQ(Routing(pair_), before);
}

// A strict route sends all of IPv4 but what is excluded into the adapter and makes IPv6, of which
// the adapter has no address, unreachable, while the core's own connections still leave by the
// link. The exclusions come from several keys, which may name one prefix, user or port twice, and
// may write IPv4 addresses in IPv6 form, which stand for the IPv4 ones.
TEST(TunRoutes, StrictRouteStartsWithRepeatedExclusionsAndGivesItsRulesBack) {
  NamespacePair pair("tuns");
  pair.EnterClient();
  const Servers servers(pair);
  const std::string before = Routing(pair);
  {
    RunningCore core(Config("system") + R"(  strict-route: true
  route-exclude-address: [10.0.0.0/8, 'fd00::/8', '::ffff:10.2.0.0/112']
  inet4-route-exclude-address: [10.0.0.0/8]
  exclude-uid: [5]
  exclude-uid-range: ['5:5']
)");
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    const std::string rules = pair.InClient({"ip", "rule", "show"});
    EXPECT_EQ(Split(rules, "to 10.0.0.0/8 lookup main").size(), 2u) << rules;
    EXPECT_EQ(Split(rules, "uidrange 5-5 lookup main").size(), 2u) << rules;
    EXPECT_TRUE(Contains(rules, "to 10.2.0.0/16 lookup main")) << rules;
    EXPECT_TRUE(Contains(rules, "lookup 2022")) << rules;
    EXPECT_FALSE(Contains(rules, "suppress_prefixlength")) << rules;
    const std::string routes6 = pair.InClient({"ip", "-6", "route", "show", "table", "2022"});
    EXPECT_TRUE(Contains(routes6, "unreachable default")) << routes6;
    EXPECT_OK(EchoMany(servers.tcp->addr(), 2, 1 << 16));
  }
  EXPECT_EQ(Routing(pair), before);
}

// An echo server that the client reaches over IPv6 by the link alone.
std::unique_ptr<test::EchoServer> Ipv6Server(const NamespacePair& pair) {
  pair.InClient({"ip", "-6", "address", "add", "fd00:5::1/64", "dev", pair.client_link(), "nodad"});
  pair.InServer({"ip", "-6", "address", "add", "fd00:5::2/64", "dev", pair.server_link(), "nodad"});
  std::unique_ptr<test::EchoServer> server;
  std::thread([&] {
    pair.EnterServer();
    server = std::make_unique<test::EchoServer>(AddrPort{Must(IpAddr::Parse("fd00:5::2")), 0});
  }).join();
  return server;
}

// A program that, until stopped, connects over IPv6 to `six` and echoes over IPv4 with `four`,
// again and again, and counts each that got through. Where the engine rejects what comes through
// the adapter, each one counted went by the link.
class WaysPastTheAdapter {
 public:
  WaysPastTheAdapter(AddrPort six, AddrPort four)
      : thread_([this, six, four] {
          while (running_) {
            if (ConnectTcp(Context().WithTimeout(1s), six)) ++ipv6_;
            const Result<StreamPtr> conn = ConnectTcp(Context().WithTimeout(1s), four);
            if (!conn) continue;
            (*conn)->SetDeadline(After(1s));
            if (test::CheckEcho(**conn, 1)) ++ipv4_;
          }
        }) {}
  ~WaysPastTheAdapter() { Stop(); }

  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int ipv6() const { return ipv6_; }
  int ipv4() const { return ipv4_; }

 private:
  std::atomic<bool> running_ = true;
  std::atomic<int> ipv6_ = 0;
  std::atomic<int> ipv4_ = 0;
  std::thread thread_;
};

// The adapter has no IPv6 address, so a strict route keeps the machine's IPv6 off every link, but
// not the core's own connections, which leave by the link as their IPv4 ones do: a server that the
// core reaches over IPv6 still answers, while another program's IPv6 goes nowhere, also where the
// program binds its socket to the link, as any user may.
TEST(TunRoutes, StrictRouteBlocksIpv6ButTheCoresOwn) {
  NamespacePair pair("tun6");
  pair.EnterClient();
  const std::unique_ptr<test::EchoServer> server = Ipv6Server(pair);
  const auto routing = [&] { return Routing(pair) + RoutesOfTheAdaptersTable(pair, true); };
  const std::string before = routing();
  const std::string config = Config("system") + "  strict-route: true\n";
  {
    RunningCore core(config);
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    ExpectOnlyTheCoresOwnReach(core, server->addr(), {std::string(), pair.client_link()});
  }
  EXPECT_EQ(routing(), before);
  // What a killed core left of it goes too.
  {
    RunningCore core(config);
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    ASSERT_OK(test::RunProgram({"kill", "-KILL", std::to_string(core.pid())}));
    (void)core.WaitForExit();
  }
  ASSERT_OK(platform::RemoveTunLeftovers());
  EXPECT_EQ(routing(), before);
}

// A core killed with a strict route up leaves its refusal of the family that its adapter has no
// address of, which keeps every program's traffic of that family off the links. The next core
// takes it away as the app starts and initialises it, before any settings: as the app shows TUN
// mode stopped after the crash, or the user switches it off, the network is back, not only once
// TUN mode is on again.
TEST(TunRoutes, TheNextCoreGivesBackTheNetworkThatAKilledStrictOneKept) {
  NamespacePair pair("tunz");
  pair.EnterClient();
  const Servers servers(pair);
  const std::unique_ptr<test::EchoServer> server6 = Ipv6Server(pair);
  const std::string before = RoutingWithIpv6Routes(pair);
  const struct {
    std::string config;
    AddrPort kept_off;
  } cases[] = {
      {Config("system") + "  strict-route: true\n", server6->addr()},
      {StrictNamedInbound("system", "inet6-address: ['fdfe:dcba:9876::1/126']"),
       servers.tcp->addr()},
  };
  for (const auto& [config, kept_off] : cases) {
    SCOPED_TRACE(kept_off.ToString());
    {
      RunningCore core(config);
      ASSERT_TRUE(core.WaitForLog("listening at")) << core.Log();
      ASSERT_OK(test::RunProgram({"kill", "-KILL", std::to_string(core.pid())}));
      (void)core.WaitForExit();
    }
    ASSERT_FALSE(ConnectTcp(Context().WithTimeout(5s), kept_off)) << RoutingWithIpv6Routes(pair);
    test::CoreProcess next;
    next.Call("initDrovak", ValueMap{{"home-dir", next.home().path().string()}, {"version", 1}});
    EXPECT_EQ(RoutingWithIpv6Routes(pair), before) << next.Log();
    const Result<StreamPtr> conn = ConnectTcp(Context().WithTimeout(5s), kept_off);
    ASSERT_OK(conn);
    EXPECT_OK(test::CheckEcho(**conn, 1 << 10));
  }
}

// The same for IPv4 where a named adapter has IPv6 addresses alone: the core's own connections
// reach a server beyond the link's router, while another program's IPv4 goes nowhere.
TEST(TunRoutes, StrictRouteOfAnIpv6AdapterBlocksIpv4ButTheCoresOwn) {
  NamespacePair pair("tun4");
  pair.EnterClient();
  // As a router does, the server's end of the link answers for its own address alone, so that a
  // connection that takes the server for a neighbour on the link reaches nothing.
  pair.InServer({"sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=1"});
  const Servers servers(pair);
  const std::string before = Routing(pair);
  {
    RunningCore core(StrictNamedInbound("system", "inet6-address: ['fdfe:dcba:9876::1/126']"));
    ASSERT_TRUE(core.WaitForLog("Tun[t1] proxy listening at")) << core.Log();
    ExpectOnlyTheCoresOwnReach(core, servers.tcp->addr());
  }
  EXPECT_EQ(Routing(pair), before);
}

// A reload that replaces the adapter keeps the strict route's refusal of IPv6, and its hold on
// IPv4, in place until the new adapter has its own, so that no other program's traffic goes out by
// the link in between. The engine rejects what comes through the adapter, so that a program's
// echo that comes back went by the link.
TEST(TunRoutes, StrictRouteKeepsProgramsOffTheLinksThroughAReload) {
  NamespacePair pair("tunr");
  pair.EnterClient();
  const Servers servers(pair);
  const std::unique_ptr<test::EchoServer> server = Ipv6Server(pair);
  const std::string config =
      ReplaceAll(Config("system"), "MATCH,DIRECT", "MATCH,REJECT") + "  strict-route: true\n";
  RunningCore core(config);
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  WaysPastTheAdapter ways_out(server->addr(), servers.tcp->addr());
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(core.Reload(config + fmt::format("  mtu: {}\n", 1400 + i)), "") << core.Log();
  }
  ways_out.Stop();
  EXPECT_EQ(ways_out.ipv6(), 0);
  EXPECT_EQ(ways_out.ipv4(), 0);
  EXPECT_TRUE(Contains(pair.InClient({"ip", "-6", "route", "show", "table", "2022"}),
                       "unreachable default"));
  // What held IPv4 went once the new adapter had its own.
  const std::string table = pair.InClient({"ip", "route", "show", "table", "2022"});
  EXPECT_FALSE(Contains(table, "unreachable")) << table;
}

// Reloads that change what a strict route excludes and whose traffic it takes, or switch it off and
// on, as the app's VPN settings do while TUN mode runs, and TUN mode switched off and on over the
// control interface, again and again: each setting has the same rules each time, none twice,
// switching off gives back the machine's own, and while strict settings replace one another no
// program's traffic leaves by the link. The engine rejects what comes through the adapter, so that
// an echo that comes back went by the link.
TEST(TunRoutes, SwitchingStrictSettingsAgainAndAgainKeepsOneSetOfRulesAndNoWayOut) {
  NamespacePair pair("tunw");
  pair.EnterClient();
  const Servers servers(pair);
  const std::unique_ptr<test::EchoServer> server6 = Ipv6Server(pair);
  const test::ApiClient api;
  const auto rules = [&] { return RulesAndTheirTable(pair); };
  const std::string before = rules();
  const std::string loose =
      api.Settings() + ReplaceAll(Config("system"), "MATCH,DIRECT", "MATCH,REJECT");
  const std::string strict = loose + "  strict-route: true\n";
  const std::string strict_settings[] = {
      strict,
      strict + "  route-exclude-address: [10.0.0.0/8, 'fd00:9::/32']\n",
      strict + "  include-uid: [0]\n",
      strict + "  route-exclude-address: [10.0.0.0/8]\n  include-uid: [0, 5]\n",
  };
  std::map<std::string, std::string> seen;
  const auto expect_as_before = [&](const std::string& settings) {
    const auto [kept, first] = seen.emplace(settings, rules());
    if (!first) {
      EXPECT_EQ(rules(), kept->second);
    }
  };
  RunningCore core(strict);
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  expect_as_before(strict);

  WaysPastTheAdapter ways_out(server6->addr(), servers.tcp->addr());
  for (int round = 0; round < 3; ++round) {
    for (const std::string& settings : strict_settings) {
      ASSERT_EQ(core.Reload(settings), "") << core.Log();
      expect_as_before(settings);
    }
  }
  ways_out.Stop();
  EXPECT_EQ(ways_out.ipv6(), 0);
  EXPECT_EQ(ways_out.ipv4(), 0);

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(core.Reload(loose), "") << core.Log();
    expect_as_before(loose);
    EXPECT_THAT(api.Ask("PATCH /configs", R"({"tun":{"enable":false}})"),
                testing::StartsWith("204"));
    EXPECT_EQ(rules(), before);
    EXPECT_THAT(api.Ask("PATCH /configs", R"({"tun":{"enable":true}})"),
                testing::StartsWith("204"));
    expect_as_before(loose);
    ASSERT_EQ(core.Reload(strict), "") << core.Log();
    expect_as_before(strict);
  }
}

// A second core started by mistake with the same settings, with TUN mode on or off, neither takes
// the first one's rules away nor adds a set of its own beside them: it can't have the adapter,
// says so, and leaves the first one running, also as it is killed.
TEST(TunRoutes, ASecondCoreWithTheSameAdapterSaysSoAndLeavesTheFirstAlone) {
  NamespacePair pair("tun2");
  pair.EnterClient();
  const Servers servers(pair);
  const std::string config = Config("system") + "  strict-route: true\n";
  const RunningCore first(config);
  ASSERT_TRUE(first.WaitForLog("Tun adapter listening at")) << first.Log();
  const std::string running = RulesAndTheirTable(pair);
  for (const bool tun : {true, false}) {
    SCOPED_TRACE(tun);
    {
      RunningCore second(tun ? config : Config("system", false));
      if (tun) {
        EXPECT_TRUE(
            second.WaitForLog("Start TUN listening error: configure tun interface: create "
                              "Corvane: device or resource busy"))
            << second.Log();
      }
      EXPECT_EQ(RulesAndTheirTable(pair), running);
      ASSERT_OK(test::RunProgram({"kill", "-KILL", std::to_string(second.pid())}));
      (void)second.WaitForExit();
    }
    EXPECT_EQ(RulesAndTheirTable(pair), running);
    EXPECT_OK(EchoMany(servers.tcp->addr(), 1, 1 << 10));
  }
}

// An adapter of the name that the settings give which the system keeps, as one made with
// `ip tuntap` is, outlives the core's hold of it, and so would the routes that lead into it: TUN
// mode switched off and on again over it, in one core and in the next, starts again, and gives
// back all that it added each time. What a killed core left in it, which no process holds, is
// left over as elsewhere: the next core takes it away and starts.
TEST(TunRoutes, StartsAgainOverAnAdapterThatTheSystemKeeps) {
  NamespacePair pair("tunk2");
  pair.EnterClient();
  const Servers servers(pair);
  pair.InClient({"ip", "tuntap", "add", "dev", "Corvane", "mode", "tun"});
  const std::string before = RulesAndTheirTable(pair);
  const std::string on = Config("system") + "  strict-route: true\n";
  const std::string off = Config("system", false) + "  strict-route: true\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunningCore core(on);
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(core.Reload(off), "") << core.Log();
      EXPECT_EQ(RulesAndTheirTable(pair), before);
      ASSERT_EQ(core.Reload(on), "") << core.Log();
      EXPECT_OK(EchoMany(servers.tcp->addr(), 1, 1 << 10)) << core.Log();
    }
    EXPECT_FALSE(Contains(core.Log(), "Start TUN listening error")) << core.Log();
  }
  EXPECT_EQ(RulesAndTheirTable(pair), before);
  {
    RunningCore core(on);
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    ASSERT_OK(test::RunProgram({"kill", "-KILL", std::to_string(core.pid())}));
    (void)core.WaitForExit();
  }
  {
    RunningCore next(on);
    EXPECT_TRUE(next.WaitForLog("Tun adapter listening at")) << next.Log();
    EXPECT_OK(EchoMany(servers.tcp->addr(), 1, 1 << 10));
  }
  EXPECT_EQ(RulesAndTheirTable(pair), before);
}

// A reload that gives the adapter an IPv6 address, as switching IPv6 on does, starts the new
// adapter with its own rules for IPv6 while the one before it still holds its refusal of it.
TEST(TunRoutes, StrictRouteTakesAnIpv6AddressAtAReload) {
  NamespacePair pair("tuna");
  pair.EnterClient();
  // The core takes the machine to have no IPv6 without an address of it beyond the link.
  pair.InClient({"ip", "-6", "address", "add", "fd00:5::1/64", "dev", pair.client_link(), "nodad"});
  const std::string before = RoutingWithIpv6Routes(pair);
  const std::string config = Config("system") + "  strict-route: true\n";
  const std::string with_ipv6 =
      ReplaceAll(ReplaceAll(config, "\nipv6: false\n", "\nipv6: true\n"), "inet6-address: []",
                 "inet6-address: [fdfe:dcba:9876::1/126]");
  {
    RunningCore core(config);
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    ASSERT_EQ(core.Reload(with_ipv6), "") << core.Log();
    const std::string log = core.Log();
    EXPECT_FALSE(Contains(log, "Start TUN listening error")) << log;
    const std::string table = pair.InClient({"ip", "-6", "route", "show", "table", "2022"});
    EXPECT_FALSE(Contains(table, "unreachable")) << table;
    EXPECT_TRUE(Contains(table, "default dev")) << table;
  }
  EXPECT_EQ(RoutingWithIpv6Routes(pair), before);
}

// The app sends what its VPN settings make of the TUN section, a strict route, the excluded
// ranges and interfaces among them, as an update of the running settings: the running adapter takes
// them, and gives them up again at the next update, as at a set-up.
TEST(TunRoutes, AnUpdateOfTheRunningSettingsTakesTheStrictRouteAndTheExclusions) {
  NamespacePair pair("tunu");
  pair.EnterClient();
  RunningCore core(Config("system"));
  ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
  const auto update = [&](bool strict, std::vector<std::string> ranges,
                          std::vector<std::string> interfaces) {
    core.Call("updateConfig", ValueMap{{"tun", ValueMap{{"enable", true},
                                                        {"stack", "system"},
                                                        {"auto-route", true},
                                                        {"strict-route", strict},
                                                        {"route-exclude-address", ranges},
                                                        {"exclude-interface", interfaces}}}});
    return RoutingWithIpv6Routes(pair);
  };
  const std::string strict = update(true, {"10.0.0.0/8"}, {"wwan0"});
  EXPECT_FALSE(Contains(strict, "suppress_prefixlength")) << strict;
  EXPECT_TRUE(Contains(strict, "unreachable default")) << strict;
  EXPECT_TRUE(Contains(strict, "to 10.0.0.0/8 lookup main")) << strict;
  EXPECT_TRUE(Contains(strict, "iif wwan0 [detached] lookup main")) << strict;
  const std::string loose = update(false, {}, {});
  EXPECT_TRUE(Contains(loose, "suppress_prefixlength")) << loose;
  EXPECT_FALSE(Contains(loose, "unreachable default")) << loose;
  EXPECT_FALSE(Contains(loose, "10.0.0.0/8")) << loose;
  EXPECT_FALSE(Contains(loose, "wwan0")) << loose;
}

// A machine whose IPv6 is switched off: a strict route has no IPv6 to keep off the links, and TUN
// mode works over IPv4 as anywhere.
TEST(TunRoutes, StrictRouteStartsWhereIpv6IsOff) {
  NamespacePair pair("tunx");
  pair.EnterClient();
  SwitchOffIpv6(pair);
  const Servers servers(pair);
  const std::string before = Routing(pair);
  {
    RunningCore core(Config("system") + "  strict-route: true\n");
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    EXPECT_OK(EchoMany(servers.tcp->addr(), 2, 1 << 16));
  }
  EXPECT_EQ(Routing(pair), before);
}

// A TUN inbound of `listeners`, which the root switch `ipv6` doesn't reach, may name an IPv6
// address for its adapter on a machine whose IPv6 is switched off: it starts over IPv4 with every
// stack, and carries traffic.
TEST(TunRoutes, ANamedInboundWithAnIpv6AddressStartsWhereIpv6IsOff) {
  NamespacePair pair("tunq");
  pair.EnterClient();
  SwitchOffIpv6(pair);
  const Servers servers(pair);
  const std::string before = Routing(pair);
  for (const std::string_view stack : {"gvisor", "system", "mixed"}) {
    SCOPED_TRACE(stack);
    RunningCore core(StrictNamedInbound(
        stack, "inet4-address: [198.19.0.1/30], inet6-address: ['fdfe:dcba:9876::1/126']"));
    ASSERT_TRUE(core.WaitForLog("Tun[t1] proxy listening at")) << core.Log();
    EXPECT_OK(EchoMany(servers.tcp->addr(), 2, 1 << 16)) << core.Log();
  }
  EXPECT_EQ(Routing(pair), before);
}

// The system switches IPv6 off on a link whose MTU is below the least that IPv6 takes, 1280, and
// takes no IPv6 address for it: a TUN inbound that names one for such an adapter starts over IPv4
// with every stack, carries traffic, and keeps the machine's IPv6 off the links but the core's own,
// as a strict route does for an adapter without IPv6.
TEST(TunRoutes, AnAdapterBelowTheLeastMtuOfIpv6StartsOverIpv4) {
  NamespacePair pair("tunl");
  pair.EnterClient();
  const Servers servers(pair);
  const std::unique_ptr<test::EchoServer> server6 = Ipv6Server(pair);
  const std::string before = RoutingWithIpv6Routes(pair);
  for (const std::string_view stack : {"gvisor", "system", "mixed"}) {
    SCOPED_TRACE(stack);
    RunningCore core(StrictNamedInbound(stack,
                                        "mtu: 1200, inet4-address: [198.19.0.1/30], "
                                        "inet6-address: ['fdfe:dcba:9876::1/126']"));
    ASSERT_TRUE(core.WaitForLog("Tun[t1] proxy listening at")) << core.Log();
    EXPECT_OK(EchoMany(servers.tcp->addr(), 2, 1 << 16)) << core.Log();
    ExpectOnlyTheCoresOwnReach(core, server6->addr());
  }
  EXPECT_EQ(RoutingWithIpv6Routes(pair), before);
}

// The settings that lead a program's traffic past the adapter, or into it alone, do so as the
// system routes a packet, under the table and the rule priorities that the settings name; a strict
// route also keeps off the link what the main table's more specific routes would send there.
// Traffic that the machine forwards is told by the interface that it came in by.
TEST(TunRoutes, TheSelectorsLeadTrafficIntoTheAdapterOrPastIt) {
  NamespacePair pair("tunw");
  pair.EnterClient();
  for (const char* link : {"kt-ex", "kt-fw"}) {
    pair.InClient(
        {"ip", "link", "add", link, "type", "veth", "peer", "name", std::string(link) + "2"});
    pair.InClient({"ip", "link", "set", link, "up"});
  }
  pair.InClient({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  const auto routing = [&] {
    return RoutingWithIpv6Routes(pair) + pair.InClient({"ip", "route", "show", "table", "all"});
  };
  const std::string before = routing();
  // Whether the system sends a packet of the flow into the adapter, by the table of the settings.
  const auto into_adapter = [&](const std::vector<std::string>& flow) {
    std::vector<std::string> command = {"ip", "route", "get", "203.0.113.88"};
    if (!flow.empty() && IpAddr::Parse(flow[0])) command.pop_back();
    command.insert(command.end(), flow.begin(), flow.end());
    const std::string route = pair.InClient(command);
    EXPECT_TRUE(Contains(route, "dev Corvane table 3000") ||
                Contains(route, "dev " + pair.client_link()))
        << route;
    return Contains(route, "dev Corvane table 3000");
  };
  using Flows = std::vector<std::pair<std::vector<std::string>, bool>>;
  const std::vector<std::string> from_excluded = {"from", "192.0.2.99", "iif", "kt-ex"};
  const std::vector<std::string> from_other = {"from", "192.0.2.99", "iif", "kt-fw"};
  const auto selected = [&](bool strict) {
    return Flows{
        {{"uid", "0"}, true},
        {{"uid", "1000"}, true},
        {{"uid", "2000"}, false},  // not among the users included
        {{"uid", "5"}, false},
        {{"ipproto", "tcp", "sport", "4444"}, false},
        {{"ipproto", "tcp", "dport", "5100"}, false},
        {{"ipproto", "udp", "dport", "5101"}, true},
        {{"ipproto", "udp", "dport", "60001"}, false},
        {{"203.0.113.9"}, false},
        {{"192.0.2.1"}, false},
        {{NamespacePair::ServerLinkAddress().ToString()}, strict},
        {from_excluded, false},
        {from_other, true},
    };
  };
  constexpr std::string_view kSelectors = R"(  route-exclude-address: [192.0.2.0/24]
  loopback-address: [203.0.113.9]
  exclude-uid: [5]
  include-uid-range: ['1000:1999', '0:0']
  exclude-src-port: [4444]
  exclude-dst-port-range: ['5000:5100', '60000:65535']
  exclude-interface: [kt-ex]
)";
  // The rules that the system then lists, at the priorities of the settings.
  const std::vector<std::string> selecting = {"8000:\tfrom all uidrange 5-5 lookup main",
                                              "8000:\tfrom all iif kt-ex lookup main",
                                              "8002:\tfrom all uidrange 1000-1999 lookup 3000"};
  const std::tuple<bool, std::string_view, std::vector<std::string>, Flows> variants[] = {
      {false, kSelectors, selecting, selected(false)},
      {true, kSelectors, selecting, selected(true)},
      // Only what comes in by the interfaces included, which a program of this machine doesn't.
      {true,
       "  include-interface: [kt-fw]\n",
       {"8002:\tfrom all iif kt-fw lookup 3000"},
       {{from_other, true}, {from_excluded, false}, {{"uid", "0"}, false}}},
  };
  for (const auto& [strict, selectors, lines, flows] : variants) {
    SCOPED_TRACE(std::string(strict ? "strict " : "loose ") + std::string(selectors));
    RunningCore core(Config("system") +
                     fmt::format("  strict-route: {}\n  iproute2-table-index: 3000\n"
                                 "  iproute2-rule-index: 8000\n",
                                 strict) +
                     std::string(selectors));
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    const std::string rules = pair.InClient({"ip", "rule", "show"});
    EXPECT_EQ(Contains(rules, "8001:\tfrom all lookup main suppress_prefixlength 0"), !strict)
        << rules;
    for (const std::string& line : lines)
      EXPECT_TRUE(Contains(rules, line)) << line << "\n" << rules;
    EXPECT_FALSE(Contains(rules, "lookup 2022")) << rules;
    for (const auto& [flow, expected] : flows) {
      EXPECT_EQ(into_adapter(flow), expected) << Join(flow, " ");
    }
  }
  EXPECT_EQ(routing(), before);
}

// The clean-up that a core makes before its first adapter, and the helper service once the core
// that it started has ended, leave alone the rules and routes of an adapter that another core holds
// open, which runs TUN mode with them.
TEST(TunRoutes, LeavesTheRulesOfAnAdapterStillOpenAlone) {
  NamespacePair pair("tuno");
  pair.EnterClient();
  const auto routing = [&] {
    return Routing(pair) + pair.InClient({"ip", "route", "show", "table", "all"}) +
           pair.InClient({"ip", "-6", "route", "show", "table", "all"});
  };
  const std::string before = routing();
  std::unique_ptr<platform::TunDevice> open = Must(
      platform::OpenTun({.name = "kt-open",
                         .inet4_address = {Must(IpPrefix::Parse("198.18.0.1/30"))},
                         .auto_route = true,
                         .strict_route = true,
                         .inet4_route_exclude_address = {Must(IpPrefix::Parse("10.0.0.0/8"))}}));
  const std::string running = routing();
  EXPECT_OK(platform::RemoveTunLeftovers());
  EXPECT_EQ(routing(), running);
  EXPECT_OK(open->Close());
  EXPECT_EQ(routing(), before);
}

// A kernel without IPv6, as one booted with it off, refuses every request of that family, as one
// that it has no handler for (an address or a route) or no rules of. There is then no IPv6 to
// route or to keep off the links: the adapter starts over IPv4, with a strict route or without and
// whatever IPv6 its options name, and gives back all that it added.
TEST(TunRoutes, StartsOverIpv4WhereTheKernelHasNoIpv6) {
  NamespacePair pair("tunk");
  pair.EnterClient();
  platform::netlink::AnswerInPlaceOfKernel([](const platform::netlink::Message& request) {
    const ByteView bytes = request.bytes();
    // Each request's fixed part begins with its family.
    if (bytes.size() <= NLMSG_HDRLEN || bytes[NLMSG_HDRLEN] != AF_INET6) return 0;
    nlmsghdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const bool rule = header.nlmsg_type == RTM_NEWRULE || header.nlmsg_type == RTM_DELRULE;
    return rule ? EAFNOSUPPORT : EOPNOTSUPP;
  });
  const ScopeExit kernel([] { platform::netlink::AnswerInPlaceOfKernel({}); });
  const auto routing = [&] {
    return Routing(pair) + pair.InClient({"ip", "route", "show", "table", "all"});
  };
  const std::string before = routing();
  for (const bool strict : {true, false}) {
    for (const bool adapter_ipv6 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "strict " << strict << " adapter ipv6 " << adapter_ipv6);
      platform::TunOptions options{
          .name = "kt-four",
          .inet4_address = {Must(IpPrefix::Parse("198.18.0.1/30"))},
          .auto_route = true,
          .strict_route = strict,
          .inet6_route_address = {Must(IpPrefix::Parse("2001:db8::/32"))},
          .inet6_route_exclude_address = {Must(IpPrefix::Parse("2001:db8:1::/48"))},
          .inet6_loopback_address = {Must(IpAddr::Parse("2001:db8::53"))}};
      if (adapter_ipv6) options.inet6_address = {Must(IpPrefix::Parse("fdfe:dcba:9876::1/126"))};
      Result<std::unique_ptr<platform::TunDevice>> tun = platform::OpenTun(options);
      EXPECT_OK(tun);
      if (tun) {
        // So that a stack listens on none of them.
        EXPECT_EQ((*tun)->ipv6_refused(), adapter_ipv6);
        const std::string rules = pair.InClient({"ip", "rule", "show"});
        EXPECT_TRUE(Contains(rules, "lookup 2022")) << rules;
        const std::string routes = pair.InClient({"ip", "route", "show", "table", "2022"});
        EXPECT_TRUE(Contains(routes, "default dev kt-four")) << routes;
        EXPECT_OK((*tun)->Close());
      }
      EXPECT_EQ(routing(), before);
    }
  }
}

// The adapter's routes go into the table that the settings name, beside what is there already: with
// the main table named, the link's default route is still there when TUN mode ends.
TEST(TunRoutes, LeavesTheRoutesOfTheTableItSharesAlone) {
  NamespacePair pair("tunm");
  pair.EnterClient();
  const Servers servers(pair);
  const auto routes = [&] { return pair.InClient({"ip", "route", "show"}); };
  const std::string before = routes();
  ASSERT_TRUE(Contains(before, "default via")) << before;
  {
    RunningCore core(Config("system") +
                     "  iproute2-table-index: 254\n"
                     "  route-address: [0.0.0.0/0]\n"
                     "  inet4-route-address: [0.0.0.0/0]\n");
    ASSERT_TRUE(core.WaitForLog("Tun adapter listening at")) << core.Log();
    EXPECT_OK(EchoMany(servers.tcp->addr(), 1, 1 << 16));
    EXPECT_TRUE(Contains(routes(), "default via")) << routes();
  }
  EXPECT_EQ(routes(), before);
}

// curl's answer, with its head, or "<no answer>".
std::string Curl(std::vector<std::string> words) {
  words.insert(words.begin(), {"curl", "-sS", "-i", "-m", "10"});
  return test::RunProgram(words).value_or("<no answer>");
}

// Passes each connection to the pipe at argv[1] on to the pipe at argv[2], once it has asked the
// helper, as the app does, to start a core for it with the body argv[3]; the answer is printed on
// one line, its head's first line and its body apart.
constexpr std::string_view kBridge = R"(
import os, socket, sys, threading
def pump(a, b):
    while data := a.recv(1 << 16):
        b.sendall(data)
    b.shutdown(socket.SHUT_WR)
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen()
helper = socket.create_connection(("127.0.0.1", 47890))
body = sys.argv[3].encode()
helper.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
answer = b""
while data := helper.recv(1 << 16):
    answer += data
head, _, body = answer.partition(b"\r\n\r\n")
print("answer", head.split(b"\r\n")[0].decode(), "|", body.decode(), flush=True)
while True:
    near, _ = server.accept()
    far = socket.socket(socket.AF_UNIX)
    far.connect(sys.argv[2])
    for a, b in ((near, far), (far, near)):
        threading.Thread(target=pump, args=(a, b), daemon=True).start()
)";

// An installation in a folder of the test's own: the helper, the core and its manifest, and in
// the app's place a bridge (a copy of Python) that serves the pipe which the helper is asked to
// trust, and passes the core's connection on to the test, which plays the app.
class HelperInstallation {
 public:
  HelperInstallation() {
    const std::filesystem::path bin = test::ProgramPath("KestruneCore").parent_path();
    for (const char* name : {"KestruneHelperService", "KestruneCore", "manifest.json"}) {
      std::filesystem::copy_file(bin / name, folder_ / name);
    }
    std::filesystem::copy_file("/usr/bin/python3", folder_ / "Kestrune");
  }

  std::filesystem::path Program(std::string_view name) const { return folder_ / name; }

  // Has the helper start a core session for the test's pipe, and gives the core's process id.
  int Start(const std::string& pipe) {
    bridge_.reset();
    std::filesystem::remove(folder_ / "pipe");
    session_ = fmt::format("{:032x}", ++sessions_);
    bridge_.emplace(std::vector<std::string>{
        Program("Kestrune").string(), "-c", std::string(kBridge), (folder_ / "pipe").string(), pipe,
        fmt::format(R"({{"address": "{}", "sessionId": "{}"}})", (folder_ / "pipe").string(),
                    session_)});
    if (!test::WaitFor([&] { return Contains(bridge_->Output(), "\n"); })) {
      throw std::runtime_error("the bridge did not ask the helper: " + bridge_->Errors());
    }
    const std::string answer = bridge_->Output();
    const Result<Value> body = ParseJson(Cut(answer, " | ").after);
    if (!answer.starts_with("answer HTTP/1.1 200") || !body || !(*body)["pid"].IsInt()) {
      throw std::runtime_error("the helper did not start the core: " + answer);
    }
    return static_cast<int>((*body)["pid"].AsInt());
  }

  // The helper's answer to stopping the last session: "stopped" or why not.
  std::string Stop() {
    const std::string answer =
        Curl({"-X", "POST", "--data-binary", fmt::format(R"({{"sessionId": "{}"}})", session_),
              "http://127.0.0.1:47890/stop"});
    const Value body = ParseJson(Cut(answer, "\r\n\r\n").after).value_or(Value());
    return body["stopped"].AsBool() ? "stopped" : answer;
  }

 private:
  const test::TempDir folder_;
  std::optional<test::Process> bridge_;
  std::string session_;
  int sessions_ = 0;
};

// The helper program as the app meets it, on its port in the client's namespace.
TEST(TunHelper, AnswersOnItsPortAndTrustsOnlyTheInstalledApp) {
  NamespacePair pair("tunh");
  pair.EnterClient();
  const std::filesystem::path program = test::ProgramPath("KestruneHelperService");
  test::Process helper({program.string(), "run"});
  ASSERT_TRUE(test::WaitForPort(47890)) << helper.Errors();
  const std::string manifest = Must(platform::ReadFile(program.parent_path() / "manifest.json"));
  const std::string digest = Must(ParseJson(manifest))["coreSha256"].AsString();

  const std::string ready = Curl({"http://127.0.0.1:47890/ping?coreSha256=" + digest});
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 200")) << ready;
  EXPECT_TRUE(Contains(ready, "x-kestrune-helper-protocol: 6")) << ready;
  EXPECT_TRUE(ready.ends_with("\r\n\r\n" + program.string())) << ready;
  const std::string other =
      Curl({"http://127.0.0.1:47890/ping?coreSha256=" + std::string(64, '0')});
  EXPECT_TRUE(Contains(other, "409") && Contains(other, "coreSha256Mismatch")) << other;

  // This test's own socket is served by a program that is not the installed app.
  const test::TempDir folder;
  const StreamListenerPtr pipe = Must(ListenLocal((folder / "pipe").string()));
  const std::string start = Curl({"-X", "POST", "--data-binary",
                                  fmt::format(R"({{"address": "{}", "sessionId": "{}"}})",
                                              (folder / "pipe").string(), std::string(32, 'a')),
                                  "http://127.0.0.1:47890/start"});
  EXPECT_TRUE(Contains(start, "403") && Contains(start, "callerNotTrusted")) << start;
  helper.Kill();
}

// TUN switched on and off through the helper, as the app does it: each time a core session that
// the helper starts and stops. Then a core killed outright, whose leftovers the helper removes.
TEST(TunHelper, StartsAndStopsCoresAndCleansUpAfterAKilledOne) {
  NamespacePair pair("tunf");
  pair.EnterClient();
  const Servers servers(pair);
  HelperInstallation installation;
  test::Process helper({installation.Program("KestruneHelperService").string(), "run"});
  ASSERT_TRUE(test::WaitForPort(47890)) << helper.Errors();
  const std::string before = Routing(pair);
  const auto adapter_up = [&] {
    return Contains(pair.InClient({"ip", "link", "show"}), "Corvane");
  };
  const auto descriptors = [&] {
    return Split(Must(test::RunProgram({"ls", fmt::format("/proc/{}/fd", helper.pid())})), "\n")
        .size();
  };
  const auto launch = [&](const std::string& pipe) { return installation.Start(pipe); };
  const size_t open_before = descriptors();
  for (int round = 0; round < 50; ++round) {
    int core = 0;
    {
      RunningCore running(Config("gvisor"), launch);
      core = running.pid();
      ASSERT_TRUE(test::WaitFor(adapter_up)) << round;
      ASSERT_OK(EchoMany(servers.tcp->addr(), 1, 1 << 10)) << round;
      ASSERT_EQ(installation.Stop(), "stopped") << round;
    }
    ASSERT_FALSE(platform::ProcessExists(core)) << round;
    ASSERT_EQ(Routing(pair), before) << round;
  }
  // Beside those, the search for the process that asks keeps a socket to the kernel and the
  // descriptor folders of the last eight processes that it found, each bridge one of them.
  EXPECT_LE(descriptors(), open_before + 2 + 9);

  {
    RunningCore running(Config("gvisor"), launch);
    ASSERT_TRUE(test::WaitFor(adapter_up));
    ASSERT_OK(test::RunProgram({"kill", "-KILL", std::to_string(running.pid())}));
    EXPECT_OK(running.WaitForExit());
  }
  EXPECT_TRUE(test::WaitFor([&] { return Routing(pair) == before; })) << Routing(pair);
  EXPECT_TRUE(Contains(installation.Stop(), "notRunning"));
  helper.Kill();
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunStack,
                         testing::Values("system", "system/gso", "gvisor", "gvisor/gso", "mixed"),
                         [](const auto& info) { return ReplaceAll(info.param, "/", "_"); });

}  // namespace
}  // namespace kestrune
