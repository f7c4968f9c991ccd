// VMess over mKCP against v2ray, as server and as client, for each packet header, with and
// without a seed.
#include <thread>

#include "base/json.h"
#include "base/yaml.h"
#include "core/Corvane/transport/mkcp/dial.h"
#include "core/Corvane/transport/vmess/client.h"
#include "tests/interop/protocols/peers.h"
#include "tests/support/netns/namespace_pair.h"

namespace kestrune::test {
namespace {

// The one user id in these tests. It goes into v2ray's config as id and into ours as uuid, and
// both ends must hold the same value for VMess to accept the connection.
constexpr char kId[] = "00112233-4455-6677-8899-aabbccddeeff";

// One row of the matrix. An empty header means plain mKCP and an empty seed means none, so the row
// with just a name leaves both out. The views point at literals, which outlive the tests.
struct Case {
  std::string_view name;
  std::string_view header;
  std::string_view seed;
};

class Mkcp : public testing::TestWithParam<Case> {
 protected:
  // Doubled braces are fmt's escapes for single ones. The dtls_seed row gives "streamSettings:
  // {network: kcp, kcpSettings: {header: {type: dtls}, seed: another}}". v2ray's side has to spell
  // an empty header as "none", and the seed key is left out when there is no seed.
  std::string TheirSettings() const {
    const Case& row = GetParam();
    return fmt::format("streamSettings: {{network: kcp, kcpSettings: {{header: {{type: {}}}{}}}}}",
                       row.header.empty() ? "none" : row.header,
                       row.seed.empty() ? "" : fmt::format(", seed: {}", row.seed));
  }
  // The quotes matter for the rows with empty fields: '' is an empty string in YAML, while a bare
  // gap would be null.
  std::string OurSettings() const {
    const Case& row = GetParam();
    return fmt::format("{{header: '{}', seed: '{}'}}", row.header, row.seed);
  }

  // A server listens on UDP alone, so a TCP inbound beside it shows when v2ray is up.
  std::vector<std::string> Command(std::string_view inbound, std::string_view outbound,
                                   bool server) const {
    const std::string yaml = fmt::format(
        "{{inbounds: [{{listen: 127.0.0.1, port: {0}, {1}}}{2}], outbounds: [{{{3}}}]}}", port_,
        inbound,
        server ? fmt::format(", {{listen: 127.0.0.1, port: {}, protocol: dokodemo-door, "
                             "settings: {{address: 127.0.0.1, port: 9}}}}",
                             port_)
               : "",
        outbound);
    return {"v2ray", "-config",
            folder_.Write("config.json", ToJson(Must(ParseYaml(yaml)))).string()};
  }

  // A fixture member, so it is destroyed after the processes that the test bodies start, and the
  // config they were given stays on disk while they run.
  const TempDir folder_;
  // Where v2ray listens in each test, whether as the VMess server or as a plain forward into its
  // client.
  const uint16_t port_ = FreePort();
};

// The row's name becomes the end of the test's name, so names must be unique and hold just
// letters, digits and underscores. That is why the header wechat-video has the row name wechat.
INSTANTIATE_TEST_SUITE_P(, Mkcp,
                         testing::ValuesIn<std::vector<Case>>({
                             {"none"},
                             {"srtp", "srtp"},
                             {"utp", "utp"},
                             {"wechat", "wechat-video"},
                             {"dtls", "dtls"},
                             {"wireguard", "wireguard"},
                             {"seed", "", "a-seed"},
                             {"dtls_seed", "dtls", "another"},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Mkcp, V2rayServerCarriesOurClient) {
  const Targets targets;
  // Peer returns from its constructor once the port answers, so v2ray is up before our client
  // dials. The freedom outbound connects to whatever address the client asks for, which here is
  // one of the echo servers above.
  const Peer server(Command(fmt::format("protocol: vmess, {}, settings: {{clients: [{{id: {}}}]}}",
                                        TheirSettings(), kId),
                            "protocol: freedom", true),
                    port_);
  const ProxyPtr proxy = Must(
      NewProxy(port_, fmt::format("type: vmess, uuid: {}, cipher: auto, alterId: 0, udp: true, "
                                  "network: kcp, mkcp-opts: {}",
                                  kId, OurSettings())));
  EXPECT_OK(CheckTcp(*proxy, targets.tcp.addr()));
  EXPECT_OK(CheckUdp(*proxy, targets.udp.addr()));
}

TEST_P(Mkcp, V2rayClientReachesOurServer) {
  const Case& row = GetParam();
  const EchoInbound inbound(fmt::format(
      "type: vmess, users: [{{uuid: {}, alterId: 0}}], mkcp-config: {{enable: true, header: '{}', "
      "seed: '{}'}}",
      kId, row.header, row.seed));
  const std::string server =
      fmt::format("{{address: 127.0.0.1, port: {}, users: [{{id: {}}}]}}", inbound.port(), kId);
  // No extra inbound is asked for here: the forward takes TCP itself, so its own port shows when
  // v2ray is up.
  const Peer client(
      Command(
          "protocol: dokodemo-door, settings: {address: 192.0.2.1, port: 7, network: 'tcp,udp'}",
          fmt::format("protocol: vmess, {}, settings: {{vnext: [{}]}}", TheirSettings(), server),
          false),
      port_);
  CheckForward(port_, inbound, true);
}

// Runs `make` on a thread inside one of the pair's namespaces, so that what it opens lives there.
template <typename Make>
auto MadeIn(void (NamespacePair::*enter)() const, const NamespacePair& pair, Make make) {
  // The value is made on the other thread, and an optional gives it a place to land without asking
  // that its type can be default-constructed.
  std::optional<decltype(make())> made;
  // A network namespace belongs to a thread on Linux, so the caller stays in its own while this
  // thread enters and ends. A socket keeps the namespace it was opened in and can be used from any
  // thread afterwards. The join must come before the result is read.
  std::thread([&] {
    (pair.*enter)();
    made.emplace(make());
  }).join();
  return std::move(*made);
}

// Two megabytes each way through the stream, with the time they took.
void CheckMegabytes(Stream& stream) {
  const TimePoint start = Now();
  EXPECT_OK(CheckEcho(stream, 2 << 20));
  // The rate is printed and not checked, and it counts one direction's bytes over the whole round:
  // 4 seconds gives 0.50 MiB/s.
  const double seconds = std::chrono::duration<double>(Now() - start).count();
  fmt::print("2 MiB each way in {:.1f} s, {:.2f} MiB/s\n", seconds, 2 / seconds);
}

// Between two namespaces of the test's own, with nftables dropping 2% of the datagrams each way and
// doubling 10%, megabytes reach v2ray's server and come back byte for byte.
TEST_P(Mkcp, CarriesMegabytesThroughALossyLink) {
  const NamespacePair pair("kcp");
  pair.DropUdp(2, NamespacePair::Drop::kOnArrival);
  pair.DuplicateUdp(10);
  // v2ray's server dials this echo server from inside the server's namespace, so it has to be
  // opened there too. The unique_ptr lets it be moved out of the thread that made it.
  const auto echo =
      MadeIn(&NamespacePair::EnterServer, pair, [] { return std::make_unique<EchoServer>(); });
  // The VMess inbound listens on all addresses because the client comes in over the link. The TCP
  // inbound beside it stays on loopback and serves just the wait for start-up.
  const std::string yaml = fmt::format(
      "{{inbounds: [{{listen: 0.0.0.0, port: {0}, protocol: vmess, {1}, settings: {{clients: "
      "[{{id: {2}}}]}}}}, {{listen: 127.0.0.1, port: {0}, protocol: dokodemo-door, settings: "
      "{{address: 127.0.0.1, port: 9}}}}], outbounds: [{{protocol: freedom}}]}}",
      port_, TheirSettings(), kId);
  // A bare Process and not a Peer, whose wait would knock from the test's own namespace, where
  // this port isn't open. The wait below is made from inside the server's namespace instead.
  const Process server({"ip", "netns", "exec", pair.server(), "v2ray", "-config",
                        folder_.Write("config.json", ToJson(Must(ParseYaml(yaml)))).string()});
  ASSERT_TRUE(MadeIn(&NamespacePair::EnterServer, pair, [&] { return WaitForPort(port_); }));

  // Opened in the client's namespace, so its datagrams cross the lossy link even though the test's
  // own thread does the sending. Port 0 lets the system choose.
  const PacketStreamPtr socket = MadeIn(&NamespacePair::EnterClient, pair, [] {
    return Must(ListenUdp({IpAddr::V4(0, 0, 0, 0), 0}));
  });
  const Case& row = GetParam();
  mkcp::Config config;
  config.header = row.header;
  config.seed = row.seed;
  const StreamPtr conn = Must(
      mkcp::Dial(socket, NetAddr(AddrPort{NamespacePair::ServerLinkAddress(), port_}), config));
  // VMess is laid over the mKCP stream by hand here, without NewProxy, because the socket
  // underneath has to be the one opened in the client's namespace. The echo server's address is
  // resolved at the far end, by v2ray.
  const vmess::Client client = Must(vmess::Client::New({.uuid = kId, .security = "auto"}));
  const StreamPtr stream = Must(client.DialConn(conn, vmess::Command::kTcp, echo->addr()));
  CheckMegabytes(*stream);
  stream->Close();
}

// The other way round over the same kind of link: v2ray's client, megabytes through our server.
TEST_P(Mkcp, OurServerCarriesMegabytesThroughALossyLink) {
  const NamespacePair pair("kcq");
  pair.DropUdp(2, NamespacePair::Drop::kOnArrival);
  pair.DuplicateUdp(10);
  const Case& row = GetParam();
  // Two ports are needed: this one for our inbound in the server's namespace, and port_ for
  // v2ray's forward in the client's.
  const uint16_t server_port = FreePort();
  const auto inbound = MadeIn(&NamespacePair::EnterServer, pair, [&] {
    return std::make_unique<EchoInbound>(
        fmt::format("type: vmess, users: [{{uuid: {}, alterId: 0}}], mkcp-config: {{enable: true, "
                    "header: '{}', seed: '{}'}}",
                    kId, row.header, row.seed),
        "0.0.0.0", server_port);
  });
  const std::string yaml = fmt::format(
      "{{inbounds: [{{listen: 127.0.0.1, port: {0}, protocol: dokodemo-door, settings: {{address: "
      "192.0.2.1, port: 7}}}}], outbounds: [{{protocol: vmess, {1}, settings: {{vnext: "
      "[{{address: {2}, port: {3}, users: [{{id: {4}}}]}}]}}}}]}}",
      port_, TheirSettings(), NamespacePair::ServerLinkAddress().ToString(), server_port, kId);
  const Process client({"ip", "netns", "exec", pair.client(), "v2ray", "-config",
                        folder_.Write("config.json", ToJson(Must(ParseYaml(yaml)))).string()});
  ASSERT_TRUE(MadeIn(&NamespacePair::EnterClient, pair, [&] { return WaitForPort(port_); }));
  // The forward listens on the loopback of the client's namespace, so the connection to it has to
  // be opened there. From then on the test's thread can use it.
  const StreamPtr stream = MadeIn(&NamespacePair::EnterClient, pair,
                                  [&] { return Must(ConnectTcp({}, Loopback(port_))); });
  CheckMegabytes(*stream);
  stream->Close();
}

}  // namespace
}  // namespace kestrune::test
