/*
 * Runs v2ray against our VMess, VLESS and Trojan code, in a table of rows for each direction. A
 * row's name does more than label the test: it is split to choose the protocol, the carrier, TLS
 * and mux, and its other two strings add options for our end and theirs. The shared fixture turns
 * these into v2ray's JSON config. The server rows then send TCP and UDP through our proxy, and the
 * client rows go through v2ray's local port into our inbound.
 */
#include "base/json.h"
#include "base/yaml.h"
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

// Serves as the UUID for VMess and VLESS and as the password for Trojan, so one constant fits
// every row.
constexpr char kId[] = "00112233-4455-6677-8899-aabbccddeeff";

// The name is the protocol, the network, and "tls" if there is TLS, joined by "-".
struct Case {
  std::string_view name;
  // Extra options for our end: they go into the proxy's options in the server rows and into the
  // inbound's user entry in the client rows.
  std::string_view ours;
  // Extra fields for v2ray's user entry. A row that leaves this out gives an empty string, and the
  // list it is put into then ends in a comma, which a YAML flow mapping allows.
  std::string_view theirs;

  // The parts are taken by position, so "vmess-h2-tls" gives "vmess" here and "h2" below. What
  // follows the second part, such as "gcm-padded", is free text but for "-tls" and a final "mux".
  std::string_view protocol() const { return Split(name, "-")[0]; }
  std::string_view network() const { return Split(name, "-")[1]; }
  // Searches the whole name, since "tls" need not come last: "vless-tcp-tls-mux" has TLS too.
  bool tls() const { return Contains(name, "-tls"); }
  std::string credential() const {
    return fmt::format("{}: {}", protocol() == "trojan" ? "password" : "uuid", kId);
  }
};

class V2ray : public testing::TestWithParam<Case> {
 protected:
  // Their settings for the carrier, which are the same at both ends but for the certificate.
  std::string StreamSettings(std::string_view certificate) const {
    const Case& row = GetParam();
    // In v2ray's settings "http" is no network of its own but TCP with an HTTP header, so that row
    // becomes network tcp with header type http. The network h2 passes through as it is and takes
    // its host and path from httpSettings. Settings for the other carriers are written as well,
    // and v2ray uses those of the chosen network.
    return fmt::format(
        "{{network: {}, security: {}, tlsSettings: {{serverName: localhost, certificates: [{}]}}, "
        "wsSettings: {{path: /p}}, httpSettings: {{host: [example.com], path: /p}}, "
        "tcpSettings: {{header: {{type: {}, request: {{path: [/p]}}, response: {{}}}}}}}}",
        row.network() == "http" ? "tcp" : row.network(), row.tls() ? "tls" : "none", certificate,
        row.network() == "http" ? "http" : "none");
  }

  std::vector<std::string> Command(std::string_view inbound, std::string_view outbound) const {
    // The config is put together as YAML, where keys and plain strings need no quotes, and turned
    // into the JSON that v2ray reads. The triple braces are one literal brace around the inserted
    // outbound.
    const std::string yaml =
        fmt::format("{{inbounds: [{{listen: 127.0.0.1, port: {}, {}}}], outbounds: [{{{}}}]}}",
                    port_, inbound, outbound);
    return {"v2ray", "-config", tls_.folder.Write("config.json", ToJson(Must(ParseYaml(yaml))))};
  }

  const LocalCertificate tls_;
  // Where v2ray listens in both directions: for our proxy in the server rows, for the test's own
  // traffic in the client rows.
  const uint16_t port_ = FreePort();
};

// A gtest parameter name may hold letters, digits and underscores, so the dashes of a row's name
// can't stay. Two rows of one suite must not end up with the same name.
const auto kName = [](const auto& info) { return AsTestName(info.param.name); };

class V2rayServer : public V2ray {};
INSTANTIATE_TEST_SUITE_P(
    , V2rayServer,
    testing::ValuesIn<std::vector<Case>>({
        {"vmess-tcp-auto", "cipher: auto, alterId: 0"},
        {"vmess-tcp-gcm-padded", "cipher: aes-128-gcm, alterId: 0, global-padding: true"},
        {"vmess-tcp-chacha", "cipher: chacha20-poly1305, alterId: 0"},
        {"vmess-tcp-cfb", "cipher: aes-128-cfb, alterId: 0"},
        {"vmess-tcp-none", "cipher: none, alterId: 0"},
        {"vmess-tcp-zero-xudp", "cipher: zero, alterId: 0, xudp: true"},
        {"vmess-tcp-legacy", "cipher: auto, alterId: 4", "alterId: 4"},
        {"vmess-tcp-legacy-cfb", "cipher: aes-128-cfb, alterId: 4", "alterId: 4"},
        {"vmess-tcp-tls", "cipher: auto, alterId: 0"},
        {"vmess-ws", "cipher: auto, alterId: 0"},
        {"vmess-ws-tls", "cipher: auto, alterId: 0, client-fingerprint: chrome"},
        {"vmess-h2-tls", "cipher: auto, alterId: 0"},
        {"vmess-http", "cipher: auto, alterId: 0"},
        {"vless-tcp"},
        {"vless-tcp-tls"},
        {"vless-ws"},
        {"vless-ws-tls"},
        {"vless-h2-tls"},
        {"vless-http-tls"},
        {"trojan-tcp-tls"},
        {"trojan-ws-tls"},
    }),
    kName);

TEST_P(V2rayServer, CarriesOurClient) {
  const Case& row = GetParam();
  const Targets targets;
  const std::string certificate =
      fmt::format("{{certificateFile: {}, keyFile: {}}}", tls_.certificate_file, tls_.key_file);
  // The single client entry carries the constant as both id and password, so the same text serves
  // the protocols that know a user by either.
  const Peer server(
      Command(fmt::format("protocol: {0}, streamSettings: {1}, settings: {{decryption: none, "
                          "clients: [{{id: {2}, password: {2}, {3}}}]}}",
                          row.protocol(), StreamSettings(certificate), kId, row.theirs),
              "protocol: freedom"),
      port_);
  const ProxyPtr proxy = Must(NewProxy(
      port_, fmt::format("type: {}, {}, udp: true, network: {}, tls: {}, servername: localhost, "
                         "sni: localhost, {}, ws-opts: {{path: /p}}, http-opts: {{path: [/p]}}, "
                         "h2-opts: {{host: [example.com], path: /p}}, {}",
                         row.protocol(), row.credential(), row.network(), row.tls(),
                         tls_.client_keys, row.ours)));
  EXPECT_OK(CheckTcp(*proxy, targets.tcp.addr()));
  EXPECT_OK(CheckUdp(*proxy, targets.udp.addr()));
}

class V2rayClient : public V2ray {};
INSTANTIATE_TEST_SUITE_P(, V2rayClient,
                         testing::ValuesIn<std::vector<Case>>({
                             {"vmess-tcp-gcm", "", "security: aes-128-gcm"},
                             {"vmess-tcp-chacha", "", "security: chacha20-poly1305"},
                             {"vmess-tcp-none", "", "security: none"},
                             {"vmess-tcp-legacy", "alterId: 4", "alterId: 4"},
                             {"vmess-tcp-mux"},
                             {"vmess-tcp-tls"},
                             {"vmess-ws"},
                             {"vmess-ws-tls"},
                             {"vless-tcp"},
                             {"vless-tcp-tls-mux"},
                             {"vless-ws-tls"},
                             {"trojan-tcp-tls"},
                             {"trojan-tcp-tls-mux"},
                             {"trojan-ws-tls"},
                         }),
                         kName);

TEST_P(V2rayClient, ReachesOurServer) {
  const Case& row = GetParam();
  const EchoInbound inbound(
      fmt::format("type: {}, users: [{{{}, {}}}], allow-insecure: true, ws-path: '{}', {}",
                  row.protocol(), row.credential(), row.ours, row.network() == "ws" ? "/p" : "",
                  row.tls() ? tls_.server_keys : ""));
  // Used twice below, because v2ray looks for its VMess and VLESS servers under vnext and for its
  // Trojan servers under servers.
  const std::string server = fmt::format(
      "{{address: 127.0.0.1, port: {0}, password: {1}, users: [{{id: {1}, encryption: none, "
      "{2}}}]}}",
      inbound.port(), kId, row.theirs);
  // Usage "verify" makes the certificate an authority to check our server against, not one to
  // present.
  const std::string authority =
      fmt::format("{{usage: verify, certificateFile: {}}}", tls_.authority_file);
  const Peer client(
      Command(
          "protocol: dokodemo-door, settings: {address: 192.0.2.1, port: 7, network: 'tcp,udp'}",
          fmt::format("protocol: {0}, streamSettings: {1}, mux: {{enabled: {2}}}, "
                      "settings: {{vnext: [{3}], servers: [{3}]}}",
                      row.protocol(), StreamSettings(authority), row.name.ends_with("mux"),
                      server)),
      port_);
  CheckForward(port_, inbound, true);
}

}  // namespace
}  // namespace kestrune::test
