// VMess over mKCP against v2ray, as server and as client, for each packet header, with and
// without a seed.
#include "base/json.h"
#include "base/yaml.h"
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

constexpr char kId[] = "00112233-4455-6677-8899-aabbccddeeff";

struct Case {
  std::string_view name;
  std::string_view header;
  std::string_view seed;
};

class Mkcp : public testing::TestWithParam<Case> {
 protected:
  std::string TheirSettings() const {
    const Case& row = GetParam();
    return fmt::format("streamSettings: {{network: kcp, kcpSettings: {{header: {{type: {}}}{}}}}}",
                       row.header.empty() ? "none" : row.header,
                       row.seed.empty() ? "" : fmt::format(", seed: {}", row.seed));
  }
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

  const TempDir folder_;
  const uint16_t port_ = FreePort();
};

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
  const Peer client(
      Command(
          "protocol: dokodemo-door, settings: {address: 192.0.2.1, port: 7, network: 'tcp,udp'}",
          fmt::format("protocol: vmess, {}, settings: {{vnext: [{}]}}", TheirSettings(), server),
          false),
      port_);
  CheckForward(port_, inbound, true);
}

}  // namespace
}  // namespace kestrune::test
