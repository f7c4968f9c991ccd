#include "core/Corvane/adapter/outboundgroup/group.h"

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/provider/provider.h"
#include "core/Corvane/tunnel/tunnel.h"
#include "core/runtime/socket.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::outboundgroup {
namespace {

using test::ErrorText;
using test::Must;

constexpr int kDead = -1;
constexpr int kUntested = 0xffff;

// How many tests are under way at once, and the most there have been.
struct Gauge {
  std::atomic<int> now = 0;
  std::atomic<int> most = 0;
};

// A member whose health the test sets. Every dial fails.
class Member final : public Proxy {
 public:
  explicit Member(std::string name) : name_(std::move(name)) {}

  std::atomic<int> delay = kUntested;
  std::atomic<int> tests = 0;
  Error dial_error = kErrTimeout;
  Gauge* gauge = nullptr;  // with one, each test takes 20 ms or the rest of its context

  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return AdapterType::kTrojan; }
  bool AliveForTestUrl(std::string_view) const override { return delay != kDead; }
  uint16_t LastDelayForTestUrl(std::string_view) const override {
    return static_cast<uint16_t>(delay);
  }
  Result<uint16_t> URLTest(const Context& ctx, const std::string&,
                           const IntRanges<uint16_t>&) override {
    ++tests;
    if (gauge != nullptr) {
      const int now = ++gauge->now;
      for (int most = gauge->most; most < now && !gauge->most.compare_exchange_weak(most, now);) {
      }
      const Status slept = Sleep(ctx, 20ms);
      --gauge->now;
      TRY(slept);
    }
    return delay == kDead ? Result<uint16_t>(Fail("down")) : static_cast<uint16_t>(delay);
  }
  Result<ConnPtr> DialContext(const Context&, Metadata&) override { return Fail(dial_error); }
  Result<PacketConnPtr> ListenPacketContext(const Context&, Metadata&) override {
    return Fail(dial_error);
  }

  std::string Addr() const override { return {}; }
  kestrune::ProxyInfo ProxyInfo() const override { return {}; }
  Value MarshalJSON() override { return {}; }
  bool SupportUDP() override { return true; }
  bool SupportUOT() override { return false; }
  bool IsL3Protocol(const Metadata&) override { return false; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  void Close() override {}
  ProxyAdapterPtr Adapter() const override { return nullptr; }
  std::vector<kestrune::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }

 private:
  const std::string name_;
};

class GroupTest : public testing::Test {
 protected:
  GroupTest() {
    for (const char* name : {"A", "B", "C", "COMPATIBLE"})
      proxies_[name] = std::make_shared<Member>(name);
    AddProvider("P1", "[{name: a-US, type: direct}, {name: b-HK, type: reject}]");
    AddProvider("P2", "[{name: c-HK, type: direct}, {name: d-US, type: direct}]");
  }

  void AddProvider(const std::string& name, const std::string& payload) {
    providers_[name] = Must(provider::ParseProxyProvider(
        name, Must(ParseYaml("{type: inline, payload: " + payload + "}")), tunnel::Global()));
  }

  Result<ProxyGroupPtr> Parse(const std::string& keys) {
    providers_.erase("G");
    return ParseProxyGroup(Must(ParseYaml("{name: G, " + keys + "}")),
                           {proxies_, providers_, {"A", "B", "C"}, {"P1", "P2"}});
  }
  ProxyGroupPtr Abc(const std::string& keys) { return Must(Parse("proxies: [A, B, C], " + keys)); }

  Member& member(const char* name) { return static_cast<Member&>(*proxies_.at(name)); }
  void SetDelays(int a, int b, int c) {
    member("A").delay = a;
    member("B").delay = b;
    member("C").delay = c;
  }

  static SelectAble& Choice(const ProxyGroupPtr& group) {
    return dynamic_cast<SelectAble&>(*group);
  }
  static std::string Pick(const ProxyGroupPtr& group, const std::string& host = "") {
    return group->Unwrap({.host = host}, true)->Name();
  }

  ProxyMap proxies_;
  ProxyProviderMap providers_;
};

TEST_F(GroupTest, MembersComeThroughTheFiltersOrTheParseSaysWhyNot) {
  const std::pair<std::string, std::string> cases[] = {
      {"type: select, use: [P1, P2], proxies: [A], filter: 'HK`US'", "b-HK c-HK a-US d-US A"},
      {"type: select, use: [P2, P1], proxies: [A], filter: US", "A d-US a-US"},
      {"type: select, include-all: true, exclude-filter: '^a`^(?!.*-)[AB]', exclude-type: "
       "'REJECT|x'",
       "C c-HK d-US"},
      {"type: select, include-all-proxies: true, filter: 'B`[BC]'", "B C"},
      {"type: select, use: [P1], filter: none", "COMPATIBLE"},
      {"type: select, include-all-proxies: true, filter: none, empty-fallback: C", "C"},
      {"type: ''", "format error"},
      {"type: select", "G: `use` or `proxies` missing"},
      {"type: select, use: [x]", "G: 'x' not found"},
      {"type: select, use: [P1], empty-fallback: x", "G: empty fallback proxy 'x' not found"},
      {"type: select, use: [P1], expected-status: x", "G: invalid range: x"},
      {"type: Select, use: [P1]", "unsupported type: Select"},
      {"type: load-balance, use: [P1], strategy: x", "unsupported strategy: x"},
  };
  for (const auto& [keys, outcome] : cases) {
    const Result<ProxyGroupPtr> group = Parse(keys);
    std::vector<std::string> names;
    for (const ProxyPtr& one : group ? (*group)->Proxies() : std::vector<ProxyPtr>())
      names.push_back(one->Name());
    EXPECT_EQ(group ? Join(names, " ") : ErrorText(group), outcome) << keys;
  }
  EXPECT_FALSE(Parse("type: select, use: [P1], filter: '('"));
}

TEST_F(GroupTest, ASelectorKeepsTheUsersChoice) {
  const ProxyGroupPtr group = Abc("type: select, default-selected: B, disable-udp: true");
  SetDelays(1, kDead, 1);
  EXPECT_EQ(ErrorText(Choice(group).Set("b")), "proxy not exist");
  EXPECT_EQ(Pick(group), "B");
  EXPECT_FALSE(group->SupportUDP());
  Choice(group).ForceSet("gone");
  EXPECT_EQ(group->MarshalJSON(),
            Must(ParseYaml(R"({type: Selector, now: A, all: [A, B, C], testUrl: "",
      hidden: false, icon: "", emptyFallback: COMPATIBLE})")));
}

TEST_F(GroupTest, UrlTestMovesOnlyForMoreThanTheTolerance) {
  const ProxyGroupPtr group = Abc("type: url-test, tolerance: 50");
  const std::tuple<int, int, int, std::string, std::string> steps[] = {
      {kDead, kUntested, kUntested, "", "B"},
      {80, 60, 60, "", "B"},
      {200, 110, 60, "", "B"},
      {200, 111, 60, "", "C"},
      {65500, kDead, 65510, "", "C"},
      {10, 900, 20, "B", "B"},
      {10, kDead, 5, "B", "C"},
      {kDead, kDead, kDead, "", "A"}};
  for (const auto& [a, b, c, fixed, chosen] : steps) {
    SetDelays(a, b, c);
    Choice(group).ForceSet(fixed);  // also has it choose again
    EXPECT_EQ(Pick(group), chosen) << a << " " << b << " " << c;
  }
}

TEST_F(GroupTest, FallbackTakesTheFirstAliveAndForgetsADeadChoice) {
  const ProxyGroupPtr group = Abc("type: fallback");
  SetDelays(kDead, 900, 1);
  EXPECT_EQ(Pick(group), "B");
  ASSERT_OK(Choice(group).Set("C"));
  EXPECT_EQ(Pick(group), "C");
  SetDelays(kDead, 900, kDead);
  EXPECT_EQ(Pick(group), "B");
  EXPECT_EQ(group->MarshalJSON()["fixed"], "");
  ASSERT_OK(Choice(group).Set("A"));
  EXPECT_EQ(member("A").tests, 1);

  EXPECT_EQ(Must(group->URLTest({}, "u", {})), (std::map<std::string, uint16_t>{{"B", 900}}));
  SetDelays(kDead, kDead, kDead);
  EXPECT_EQ(ErrorText(group->URLTest({}, "u", {})), "get delay: all proxies timeout");
}

TEST_F(GroupTest, AGroupTestDialsOnlySoManyMembersAtOnceWithinItsTime) {
  Gauge gauge;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back(fmt::format("M{}", i));
    auto member = std::make_shared<Member>(names.back());
    member->delay = 5;
    member->gauge = &gauge;
    proxies_[names.back()] = member;
  }
  const ProxyGroupPtr group = Must(Parse("type: select, proxies: [" + Join(names, ", ") + "]"));
  EXPECT_EQ(Must(group->URLTest(Context().WithTimeout(20s), "u", {})).size(), names.size());
  EXPECT_GT(gauge.most, 1);
  EXPECT_LE(gauge.most, 64);

  // Those whose turn comes after the deadline are not tested, nor left waiting for.
  const TimePoint start = Now();
  EXPECT_LT(Must(group->URLTest(Context().WithTimeout(30ms), "u", {})).size(), names.size());
  EXPECT_LT(Now() - start, 1s);
  int tested = 0;
  for (const std::string& name : names) tested += member(name.c_str()).tests;
  EXPECT_LT(tested, 2 * static_cast<int>(names.size()));
}

TEST_F(GroupTest, LoadIsSpreadOverTheAliveByEachStrategy) {
  const ProxyGroupPtr round = Abc("type: load-balance, strategy: round-robin");
  std::string order;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) member("C").delay = kDead;
    round->IsL3Protocol({});  // only a dial moves it on
    order += Pick(round);
  }
  EXPECT_EQ(order, "ABCABABA");

  for (const char* strategy : {"consistent-hashing", "sticky-sessions"}) {
    const ProxyGroupPtr group = Abc(fmt::format("type: load-balance, strategy: {}", strategy));
    SetDelays(1, 1, 1);
    std::set<std::string> used;
    for (int i = 0; i < 200; ++i) {
      const std::string site = fmt::format("site{}.co.uk", i);
      used.insert(Pick(group, "www." + site));
      ASSERT_EQ(Pick(group, "www." + site), Pick(group, "a.cdn." + site)) << strategy;
    }
    EXPECT_EQ(used.size(), 3u) << strategy;
    SetDelays(kDead, kDead, 1);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(Pick(group, fmt::format("site{}.co.uk", i)), "C") << strategy;
  }
}

TEST_F(GroupTest, RepeatedOrRefusedDialsSetOffAHealthCheck) {
  Metadata metadata;
  const ProxyGroupPtr counting = Abc("type: fallback, max-failed-times: 3, timeout: 600000");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(counting->DialContext({}, metadata));
  EXPECT_FALSE(test::WaitFor([&] { return member("C").tests > 0; }, 100ms));
  EXPECT_FALSE(counting->DialContext({}, metadata));
  EXPECT_TRUE(test::WaitFor([&] { return member("C").tests == 1; }));

  member("A").dial_error = Error(kErrConnectionRefused).Wrap("dial");
  EXPECT_FALSE(Abc("type: url-test")->DialContext({}, metadata));
  EXPECT_TRUE(test::WaitFor([&] { return member("C").tests == 2; }));
}

// A member's connection that a group watches until its first write goes out still ends as one that
// broke, as a relay's does whose other side was reset, so that the server takes what came for no
// whole; one that ends in order ends so.
TEST_F(GroupTest, AConnectionWatchedForItsFirstWriteLetsAnAbortThrough) {
  const StreamListenerPtr server = Must(ListenTcp(test::Loopback()));
  AddProvider("S",
              fmt::format("[{{name: s, type: vmess, server: 127.0.0.1, port: {}, tfo: true, "
                          "uuid: 00112233-4455-6677-8899-aabbccddeeff, alterId: 0, cipher: auto}}]",
                          server->Addr().endpoint().port));
  const ProxyGroupPtr group = Must(Parse("type: fallback, use: [S]"));
  for (const test::Ending how : {test::Ending::kClose, test::Ending::kAbort}) {
    SCOPED_TRACE(static_cast<int>(how));
    Metadata metadata{.dst_port = 80, .host = "example.com"};
    const ConnPtr conn = Must(group->DialContext({}, metadata));
    ASSERT_TRUE(NeedHandshake(*conn));
    ASSERT_OK(conn->Write(AsBytes("hi")));
    const StreamPtr accepted = Must(server->Accept());
    EXPECT_OK(test::CheckEndBeneath(*conn, *accepted, how));
  }
}

}  // namespace
}  // namespace kestrune::outboundgroup
