#include "core/Corvane/adapter/outbound/tailscale.h"

#include "core/Corvane/adapter/outbound/tailnet_node.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/dns/client.h"
#include "core/runtime/socket.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::outbound {
namespace {

using namespace test;
using tailnet::BackendState;

const IpAddr kOwn4 = IpAddr::V4(100, 64, 0, 1);
const IpAddr kOwn6 = *IpAddr::Parse("fd7a:115c:a1e0::1");

// A node of the test's own: it reports the states it is given, and carries streams and
// datagrams to loopback servers whatever their address.
class TestNode final : public tailnet::Node {
 public:
  struct Seen {
    std::mutex mutex;
    std::optional<tailnet::NodeConfig> config;
    std::vector<tailnet::MaskedPrefs> edits;
    std::vector<std::string> queries;
    std::vector<std::pair<IpAddr, AddrPort>> dials;
    std::vector<std::string> listens;
    int starts = 0;
    bool closed = false;
  };

  TestNode(std::vector<BackendState> states, AddrPort echo, std::shared_ptr<Seen> seen)
      : states_(std::move(states)), echo_(echo), seen_(std::move(seen)) {}

  Status Start() override {
    const std::lock_guard lock(seen_->mutex);
    ++seen_->starts;
    return {};
  }
  Status WatchNotifications(
      const Context& ctx,
      const std::function<bool(const tailnet::Notification&)>& on_each) override {
    if (!on_each({})) return {};
    for (const BackendState state : states_) {
      if (!on_each({.state = state})) return {};
    }
    ctx.Wait();
    return ctx.Check();
  }
  Status EditPrefs(const Context&, const tailnet::MaskedPrefs& prefs) override {
    const std::lock_guard lock(seen_->mutex);
    seen_->edits.push_back(prefs);
    return {};
  }
  Result<tailnet::NodeStatus> GetStatus(const Context&) override {
    return tailnet::NodeStatus{.peers = {{.host_name = "exit",
                                          .addresses = {IpAddr::V4(100, 64, 0, 2)},
                                          .exit_node_option = true}}};
  }
  Status SelectExitNode(std::string_view exit_node, const tailnet::NodeStatus& status,
                        tailnet::MaskedPrefs& prefs) override {
    for (const tailnet::PeerStatus& peer : status.peers) {
      for (const IpAddr& address : peer.addresses) {
        if (address.ToString() == exit_node || peer.host_name == exit_node) {
          prefs.exit_node_ip = address;
          return {};
        }
      }
    }
    return Fail("no exit node {}", exit_node);
  }
  Result<Bytes> QueryDns(const Context&, std::string_view name, std::string_view type) override {
    {
      const std::lock_guard lock(seen_->mutex);
      seen_->queries.push_back(fmt::format("{} {}", name, type));
    }
    dns::Message query = TRY(dns::Message::Query(name, *dns::TypeFromName(type)));
    dns::Message reply = query.Reply(dns::Rcode::kSuccess);
    reply.AddAddress(IpAddr::V4(100, 64, 0, 9), 60);
    return reply.Pack();
  }
  Result<StreamPtr> DialTcp(const Context& ctx, const IpAddr& local, const AddrPort& to) override {
    {
      const std::lock_guard lock(seen_->mutex);
      seen_->dials.emplace_back(local, to);
    }
    return ConnectTcp(ctx, echo_);
  }
  Result<PacketStreamPtr> ListenUdp(std::string_view, std::string_view local) override {
    {
      const std::lock_guard lock(seen_->mutex);
      seen_->listens.emplace_back(local);
    }
    return kestrune::ListenUdp(Loopback());
  }
  std::pair<IpAddr, IpAddr> TailnetAddresses() override { return {kOwn4, kOwn6}; }
  Status Close() override {
    const std::lock_guard lock(seen_->mutex);
    seen_->closed = true;
    return {};
  }

 private:
  const std::vector<BackendState> states_;
  const AddrPort echo_;
  const std::shared_ptr<Seen> seen_;
};

class Tailnet : public testing::Test {
 protected:
  Tailnet() { Paths().SetHomeDir(home_.path().string()); }
  ~Tailnet() override { tailnet::SetTailnetNodeFactoryForTesting(nullptr); }

  // The node reports these states, the first of them at once.
  std::shared_ptr<TestNode::Seen> UseNodes(std::vector<BackendState> states) {
    auto seen = std::make_shared<TestNode::Seen>();
    tailnet::SetTailnetNodeFactoryForTesting(
        [seen, states, echo = echo_.addr()](tailnet::NodeConfig config) {
          {
            const std::lock_guard lock(seen->mutex);
            seen->config = std::move(config);
          }
          return Result<tailnet::NodePtr>(std::make_shared<TestNode>(states, echo, seen));
        });
    return seen;
  }

  const TempDir home_;
  const EchoServer echo_;
};

TailscaleOption Named(std::function<void(TailscaleOption&)> adjust = nullptr) {
  TailscaleOption option;
  option.name = "ts";
  if (adjust) adjust(option);
  return option;
}

Metadata To(const char* address, NetWork network = NetWork::kTcp) {
  const AddrPort target = *AddrPort::Parse(address);
  return {.network = network, .dst_ip = target.addr, .dst_port = target.port};
}

TEST_F(Tailnet, WithoutANodeEveryUseFailsAndSaysWhy) {
  const BasePtr adapter = Must(NewTailscale(Named()));
  EXPECT_EQ(adapter->Addr(), "tailscale");
  Metadata target = To("100.64.0.9:80");
  EXPECT_EQ(ErrorText(adapter->DialContext({}, target)),
            "tailnet node is not available in this build");
  EXPECT_EQ(ErrorText(adapter->ListenPacketContext({}, target)),
            "tailnet node is not available in this build");
  const dns::ClientPtr upstream = dns::NewAdapterUpstreamClient("ts");
  EXPECT_EQ(ErrorText(upstream->ExchangeContext({}, Must(dns::Message::Query("a.ts.net", 1)))),
            "tailnet node is not available in this build");
  adapter->Close();
  EXPECT_EQ(ErrorText(upstream->ExchangeContext({}, Must(dns::Message::Query("a.ts.net", 1)))),
            "no tailnet proxy named ts");
}

TEST_F(Tailnet, KeepsItsStateInTheHomeFolderOrInASafePath) {
  const auto seen = UseNodes({BackendState::kRunning});
  const BasePtr adapter = Must(NewTailscale(
      Named([](TailscaleOption& o) { o.control_url = "https://control.example.com"; })));
  EXPECT_EQ(adapter->Addr(), "https://control.example.com");
  {
    const std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->config->state_dir, (home_.path() / "tailscale").string());
    EXPECT_FALSE(seen->config->upload_logs);
    EXPECT_THAT(seen->config->client_version, testing::StartsWith("corvane "));
  }
  adapter->Close();
  EXPECT_TRUE(FailedWith(NewTailscale(Named([](TailscaleOption& o) { o.state_dir = "/etc/ts"; })),
                         kErrNotSafePath));
}

TEST_F(Tailnet, DialsFromItsOwnAddressOnceTheBackendHasAState) {
  // A node that needs a login is started all the same: the dial goes on and fails or not there.
  const auto seen = UseNodes({BackendState::kNeedsLogin});
  const BasePtr adapter = Must(NewTailscale(Named([](TailscaleOption& o) { o.udp = true; })));
  Metadata stream_target = To("100.64.0.9:80");
  const ConnPtr conn = Must(adapter->DialContext(Context().WithTimeout(5s), stream_target));
  EXPECT_OK(CheckEcho(*conn, 1000));
  conn->Close();
  Metadata v6_target = To("[fd7a:115c:a1e0::9]:53", NetWork::kUdp);
  EXPECT_OK(adapter->ListenPacketContext(Context().WithTimeout(5s), v6_target));
  // A name goes to the node's DNS.
  Metadata named{.network = NetWork::kTcp, .dst_port = 80, .host = "box.tail.example"};
  EXPECT_OK(adapter->DialContext(Context().WithTimeout(5s), named));
  {
    const std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->dials.size(), 2u);
    EXPECT_EQ(seen->dials[0].first, kOwn4);
    EXPECT_EQ(seen->dials[0].second.ToString(), "100.64.0.9:80");
    EXPECT_EQ(seen->dials[1].second.ToString(), "100.64.0.9:80");
    EXPECT_EQ(seen->listens, std::vector<std::string>{"[fd7a:115c:a1e0::1]:0"});
    EXPECT_THAT(seen->queries, testing::Contains("box.tail.example. A"));
    EXPECT_TRUE(seen->edits.empty()) << "no preference was given";
  }
  adapter->Close();
  const std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->closed);
}

TEST_F(Tailnet, SendsThePreferencesWhenTheyApply) {
  struct Case {
    std::string exit_node;
    std::optional<bool> lan;
    std::optional<bool> routes;
    // What the start sends, and then what follows the running state.
    std::string first, later;
  };
  const auto describe = [](const tailnet::MaskedPrefs& prefs) {
    return fmt::format("routes={} auto={} exit={} lan={}",
                       prefs.route_all ? fmt::format("{}", *prefs.route_all) : "-",
                       prefs.auto_exit_node.value_or("-"),
                       prefs.exit_node_ip ? prefs.exit_node_ip->ToString() : "-",
                       prefs.exit_node_allow_lan_access
                           ? fmt::format("{}", *prefs.exit_node_allow_lan_access)
                           : "-");
  };
  for (const Case& c : std::vector<Case>{
           {"auto:any", true, std::nullopt, "routes=- auto=any exit=- lan=true", ""},
           {"100.64.0.2", true, true, "routes=true auto=- exit=- lan=-",
            "routes=- auto=- exit=100.64.0.2 lan=true"},
           {"exit", std::nullopt, std::nullopt, "", "routes=- auto=- exit=100.64.0.2 lan=-"},
       }) {
    const auto seen = UseNodes({BackendState::kStarting, BackendState::kRunning});
    const BasePtr adapter = Must(NewTailscale(Named([&](TailscaleOption& o) {
      o.accept_routes = c.routes;
      o.exit_node = c.exit_node;
      o.exit_node_allow_lan_access = c.lan;
    })));
    Metadata target = To("100.64.0.9:80");
    EXPECT_OK(adapter->DialContext(Context().WithTimeout(5s), target));
    const size_t expected = (c.first.empty() ? 0 : 1) + (c.later.empty() ? 0 : 1);
    EXPECT_TRUE(WaitFor([&] {
      const std::lock_guard lock(seen->mutex);
      return seen->edits.size() >= expected;
    })) << c.exit_node;
    adapter->Close();
    const std::lock_guard lock(seen->mutex);
    std::vector<std::string> edits;
    for (const tailnet::MaskedPrefs& prefs : seen->edits) edits.push_back(describe(prefs));
    std::vector<std::string> wanted;
    if (!c.first.empty()) wanted.push_back(c.first);
    if (!c.later.empty()) wanted.push_back(c.later);
    EXPECT_EQ(edits, wanted) << c.exit_node;
  }
}

TEST_F(Tailnet, AnswersQueriesAndRefusesWhatItCannotAsk) {
  UseNodes({BackendState::kRunning});
  const BasePtr adapter = Must(NewTailscale(Named()));
  const dns::ClientPtr upstream = dns::NewAdapterUpstreamClient("ts");
  dns::Message query = Must(dns::Message::Query("box.tail.example", dns::kTypeA));
  query.set_id(4321);
  const dns::Message reply = Must(upstream->ExchangeContext(Context().WithTimeout(5s), query));
  EXPECT_EQ(reply.id(), 4321);
  EXPECT_EQ(reply.Addresses(), std::vector<IpAddr>{IpAddr::V4(100, 64, 0, 9)});
  EXPECT_EQ(ErrorText(upstream->ExchangeContext(
                {}, Must(dns::Message::Query("box.tail.example", 65280)))),
            "unsupported query type: 65280");
  adapter->Close();
}

TEST_F(Tailnet, ClosedBeforeItStartedItNeverStarts) {
  const auto seen = UseNodes({BackendState::kRunning});
  const BasePtr adapter = Must(NewTailscale(Named()));
  adapter->Close();
  Metadata target = To("100.64.0.9:80");
  EXPECT_EQ(ErrorText(adapter->DialContext({}, target)), "tailscale outbound closed");
  const std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->starts, 0);
  EXPECT_FALSE(seen->closed);
}

}  // namespace
}  // namespace kestrune::outbound
