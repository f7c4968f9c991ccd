// Our protocols, client and server, beside the pairs of other programs where Debian has them, and
// beside our Trojan pair where it has none.
#include "base/encoding.h"
#include "base/text.h"
#include "bench/core/cases.h"
#include "bench/core/pairs.h"
#include "platform/files.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::bench {
namespace {

using test::RunningCore;

// Arguments of Debian's Shadowsocks programs for aes-128-gcm, with "secret" as the password.
std::vector<std::string> Shadowsocks(std::string_view program, std::vector<std::string> more) {
  std::vector<std::string> arguments = {
      std::string(program), "-s", "127.0.0.1", "-k", "secret", "-m", "aes-128-gcm"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// One stream through their pair, whose client is a SOCKS5 port, and through ours.
void BesideTheirs(const Effort& effort, const Origin& origin, std::string_view heading,
                  const std::string& name, const OurPair& ours, const std::string& pair,
                  const Peer& their_client, std::optional<double> goal) {
  CompareSpeeds(effort, heading, {pair, ThroughSocksProxy(their_client.port(), origin.port())},
                {{name, Through(*ours.client, origin), goal}});
}

void BesideShadowsocksPrograms(const Effort& effort, const Origin& origin) {
  const std::string ss_server = "type: shadowsocks, cipher: aes-128-gcm, password: secret";
  const std::string ss_client = "type: ss, cipher: aes-128-gcm, password: secret";
  {
    const Peer server(Shadowsocks("ss-server", {"-p", "{port}"}));
    const Peer local(
        Shadowsocks("ss-local", {"-p", std::to_string(server.port()), "-l", "{port}"}));
    BesideTheirs(effort, origin,
                 "One stream over Shadowsocks (aes-128-gcm), beside ss-local and ss-server",
                 "Shadowsocks aes-128-gcm", OurPair(ss_server, ss_client), "ss-local and ss-server",
                 local, 4);
  }
  {
    // With kcptun between them, error correction on: each side's kcptun keeps its own defaults,
    // and ours takes their windows.
    const Peer inner(Shadowsocks("ss-server", {"-p", "{port}"}));
    const uint16_t their_kcptun_port = test::FreePort();
    const test::Process their_kcptun_server(
        {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", their_kcptun_port), "-t",
         fmt::format("127.0.0.1:{}", inner.port()), "--key", "tunnel", "--quiet"});
    const Peer their_kcptun_client({"kcptun-client", "-l", "127.0.0.1:{port}", "-r",
                                    fmt::format("127.0.0.1:{}", their_kcptun_port), "--key",
                                    "tunnel", "--quiet"});
    const Peer local(Shadowsocks(
        "ss-local", {"-p", std::to_string(their_kcptun_client.port()), "-l", "{port}"}));
    BesideTheirs(effort, origin,
                 "One stream over Shadowsocks and kcptun, beside ss-local and ss-server over the "
                 "kcptun pair",
                 "kcptun",
                 OurPair(ss_server + ", kcp-tun: {enable: true, key: tunnel, "
                                     "sndwnd: 1024, rcvwnd: 1024}",
                         ss_client + ", plugin: kcptun, plugin-opts: {key: tunnel}"),
                 "kcptun with ss-local and ss-server", local, 1.5);
  }
  {
    const Peer server(Shadowsocks(
        "ss-server", {"-p", "{port}", "--plugin", "obfs-server", "--plugin-opts", "obfs=http"}));
    const Peer local(Shadowsocks(
        "ss-local", {"-p", std::to_string(server.port()), "-l", "{port}", "--plugin", "obfs-local",
                     "--plugin-opts", "obfs=http;obfs-host=example.com"}));
    BesideTheirs(effort, origin,
                 "One stream over Shadowsocks behind simple-obfs (http), beside Debian's pair",
                 "simple-obfs",
                 OurPair(ss_server + ", simple-obfs: {enable: true, mode: http}",
                         ss_client + ", plugin: obfs, plugin-opts: {mode: http, "
                                     "host: example.com}"),
                 "obfs-local and obfs-server", local, std::nullopt);
  }
  {
    // Our server has no v2ray-plugin: our client and theirs each meet a server of theirs. Not the
    // same one: each stream through their client goes on at the server, origin to carrier, after
    // its turn has closed it, which would leave a server shared with ours busier at each of our
    // turns than at the turn of theirs before it.
    const auto v2ray_server = [] {
      return Peer(Shadowsocks("ss-server", {"-p", "{port}", "--plugin", "ss-v2ray-plugin",
                                            "--plugin-opts", "server;path=/ws"}));
    };
    const Peer their_server = v2ray_server();
    const Peer our_server = v2ray_server();
    const Peer local(
        Shadowsocks("ss-local", {"-p", std::to_string(their_server.port()), "-l", "{port}",
                                 "--plugin", "ss-v2ray-plugin", "--plugin-opts", "path=/ws"}));
    const auto ours = ClientOf(our_server.port(), ss_client +
                                                      ", plugin: v2ray-plugin, plugin-opts: "
                                                      "{mode: websocket, path: /ws}");
    CompareSpeeds(effort,
                  "One stream over Shadowsocks and v2ray-plugin to Debian's server, beside "
                  "Debian's client",
                  {"ss-local with v2ray-plugin", ThroughSocksProxy(local.port(), origin.port())},
                  {{"v2ray-plugin, our client", Through(*ours, origin)}});
  }
}

void BesideTrojanPrograms(const Effort& effort, const Origin& origin,
                          const test::TestCertificate& issued) {
  const test::TempDir files;
  const auto settings = [](std::string_view role, uint16_t remote, std::string_view tls) {
    return fmt::format(R"({{"run_type": "{}", "local_addr": "127.0.0.1", "local_port": {{port}},
        "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["secret"], "ssl": {{{}}}}})",
                       role, remote, tls);
  };
  const Peer server({"trojan", "-c", "{settings}"},
                    settings("server", test::FreePort(),
                             fmt::format(R"("cert": "{}", "key": "{}")",
                                         files.Write("cert", issued.certificate).string(),
                                         files.Write("key", issued.private_key).string())));
  const Peer client({"trojan", "-c", "{settings}"},
                    settings("client", server.port(), R"("verify": false)"));
  BesideTheirs(effort, origin, "One stream over Trojan, beside the trojan pair", "Trojan",
               OurTrojanPair(ServerKeys(issued.certificate, issued.private_key)), "the trojan pair",
               client, 2.5);
}

// The servers of the plain proxy protocols, each behind our client, beside an outside server
// behind the same client.
void BesidePlainServers(const Effort& effort, const Origin& origin) {
  const Peer tinyproxy({"tinyproxy", "-d", "-c", "{settings}"},
                       "Listen 127.0.0.1\nPort {port}\nTimeout 60\nMaxClients 100\n");
  const Peer microsocks({"microsocks", "-i", "127.0.0.1", "-p", "{port}"});
  for (const auto& [name, type, listener, theirs, their_port] :
       {std::tuple("HTTP proxy", "http", "type: http", "tinyproxy", tinyproxy.port()),
        std::tuple("SOCKS5", "socks5", "type: socks", "microsocks", microsocks.port())}) {
    const OurPair ours(listener, fmt::format("type: {}", type));
    const auto to_theirs = ClientOf(their_port, fmt::format("type: {}", type));
    CompareSpeeds(
        effort,
        fmt::format("One stream through our {} client to our server, beside {}", type, theirs),
        {fmt::format("{} behind our client", theirs), Through(*to_theirs, origin)},
        {{name, Through(*ours.client, origin)}});
  }
}

// OpenSSH's server, in a mount namespace of its own: it wants a folder under /run, and root's
// account open to a key, which the copy of the account files that it sees gives.
class OpenSshServer {
 public:
  OpenSshServer() {
    Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (files_ / "host").string()});
    Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (files_ / "client").string()});
    // A hash of a password that nobody is told: an account without one counts as locked.
    const std::string hash(Trim(Run({"openssl", "passwd", "-6", "unknown"})));
    std::string shadow;
    const std::string accounts = test::Must(platform::ReadFile("/etc/shadow"));
    for (const std::string_view line : Split(accounts, "\n")) {
      if (line.empty()) continue;
      shadow += line.starts_with("root:")
                    ? fmt::format("root:{}:{}\n", hash, Cut(Cut(line, ":").after, ":").after)
                    : fmt::format("{}\n", line);
    }
    const std::string config =
        files_
            .Write("sshd_config",
                   fmt::format(R"(
ListenAddress 127.0.0.1:{}
HostKey {}
PidFile {}
AuthorizedKeysFile {}
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
AllowTcpForwarding yes
)",
                               port_, (files_ / "host").string(), (files_ / "sshd.pid").string(),
                               (files_ / "client.pub").string()))
            .string();
    process_.emplace(std::vector<std::string>{
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        fmt::format("mount -t tmpfs tmpfs /run && mkdir /run/sshd && mount --bind {} /etc/shadow "
                    "&& exec /usr/sbin/sshd -D -e -f {}",
                    files_.Write("shadow", shadow).string(), config)});
    if (!test::WaitForPort(port_)) throw std::runtime_error("sshd: " + process_->Errors());
  }

  uint16_t port() const { return port_; }
  std::filesystem::path client_key() const { return files_ / "client"; }

 private:
  static std::string Run(const std::vector<std::string>& command) {
    return test::Must(test::RunProgram(command));
  }

  const test::TempDir files_;
  const uint16_t port_ = test::FreePort();
  std::optional<test::Process> process_;
};

// Our SSH client and OpenSSH's, whose dynamic forward is a SOCKS5 port, to the same server.
void BesideOpenSsh(const Effort& effort, const Origin& origin) {
  const OpenSshServer server;
  const Peer theirs({"ssh", "-F", "/dev/null", "-N", "-o", "BatchMode=yes", "-o",
                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-i",
                     server.client_key().string(), "-D", "127.0.0.1:{port}", "-p",
                     std::to_string(server.port()), "root@127.0.0.1"});
  const auto ours = ClientOf(
      server.port(), fmt::format("type: ssh, username: root, private-key: {}",
                                 Quote(test::Must(platform::ReadFile(server.client_key())))));
  CompareSpeeds(
      effort, "One stream over SSH to OpenSSH's server, beside OpenSSH's client",
      {"OpenSSH's client to the same server", ThroughSocksProxy(theirs.port(), origin.port())},
      {{"SSH, our client", Through(*ours, origin)}});
}

}  // namespace

void MeasureProtocols(const Effort& effort) {
  const Origin origin;
  const test::TestCertificate issued = test::TestAuthority().Issue();
  const std::string keys = ServerKeys(issued.certificate, issued.private_key);
  BesideShadowsocksPrograms(effort, origin);
  BesideTrojanPrograms(effort, origin, issued);
  BesidePlainServers(effort, origin);
  BesideOpenSsh(effort, origin);

  // What no other program here speaks, beside our Trojan pair in the same turns.
  const OurPair trojan = OurTrojanPair(keys);
  const std::string ss2022 =
      "cipher: 2022-blake3-aes-128-gcm, password: " + Base64Encode(Bytes(16, 7));
  const OurPair shadowsocks_2022("type: shadowsocks, " + ss2022, "type: ss, " + ss2022);
  const OurPair sudoku("type: sudoku, key: secret", "type: sudoku, key: secret");
  const OurPair tunnel("type: sudoku, key: secret, http-mask-mode: stream",
                       "type: sudoku, key: secret, http-mask-mode: stream");
  const OurPair anytls("type: anytls, users: {u: secret}, " + keys,
                       "type: anytls, password: secret, skip-cert-verify: true");
  const OurPair snell("type: snell, psk: secret", "type: snell, psk: secret, version: 4");
  const OurPair mieru("type: mieru, transport: TCP, users: {u: secret}",
                      "type: mieru, transport: TCP, username: u, password: secret");
  // ECH changes only the handshake: the hello that a stranger sees names another site.
  const test::TestEchKey ech;
  const OurPair trojan_ech(
      fmt::format("type: trojan, users: [{{password: secret}}], {}, ech-key: {}", keys,
                  Quote(ech.pem)),
      fmt::format("type: trojan, password: secret, sni: localhost, skip-cert-verify: true, "
                  "ech-opts: {{enable: true, config: '{}'}}",
                  Base64Encode(ech.config_list)));
  const Subject yardstick = {kOurTrojan, Through(*trojan.client, origin)};
  CompareSpeeds(effort, "One stream over the protocols that no other program here speaks",
                yardstick,
                {{"Trojan with ECH", Through(*trojan_ech.client, origin)},
                 {"Shadowsocks 2022", Through(*shadowsocks_2022.client, origin)},
                 // Every byte takes four to nine on the wire and a table lookup at each end.
                 {"Sudoku", Through(*sudoku.client, origin)},
                 {"Sudoku, stream tunnel", Through(*tunnel.client, origin)},
                 {"AnyTLS", Through(*anytls.client, origin), 1},
                 {"Snell v4", Through(*snell.client, origin), 1},
                 {"mieru", Through(*mieru.client, origin)}});

  // QUIC does in user space what TCP and TLS leave to the kernel and to AES instructions.
  constexpr std::string_view kId = "3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11";
  const OurPair tuic(
      fmt::format("type: tuic, users: {{{}: secret}}, {}", kId, keys),
      fmt::format("type: tuic, uuid: {}, password: secret, skip-cert-verify: true", kId));
  // A proved client never meets the site behind the server, so an address that serves nothing
  // will do.
  const OurPair shadowquic(
      "type: shadowquic, jls-upstream: {addr: '127.0.0.1:1'}, "
      "users: [{username: u, password: secret}]",
      "type: shadowquic, username: u, password: secret, sni: localhost");
  for (const int streams : {1, 8}) {
    const std::string_view more = streams == 1 ? "" : ", 8 streams";
    CompareSpeeds(effort,
                  streams == 1 ? "One stream over TUIC v5 and ShadowQUIC, beside our Trojan pair"
                               : "8 streams at once over TUIC v5 and ShadowQUIC, beside our "
                                 "Trojan pair",
                  yardstick,
                  {{fmt::format("TUIC v5{}", more), Through(*tuic.client, origin)},
                   {fmt::format("ShadowQUIC{}", more), Through(*shadowquic.client, origin)}},
                  streams);
  }
}

void MeasureDisguises(const Effort& effort) {
  const Origin origin;
  // The disguises cost only their handshake and a few bytes a record, so plain Shadowsocks is their
  // yardstick. The site they pretend to visit need do nothing but shake hands.
  const test::TestAuthority authority;
  const test::HttpServer cover(
      [](http::Exchange& exchange) { (void)exchange.Respond({}, "cover"); },
      authority.ServerConfig({"localhost"}));
  const std::string site = Quote(cover.addr().ToString());
  const std::string ss = "type: shadowsocks, cipher: aes-128-gcm, password: secret, ";
  const std::string ss_client =
      "type: ss, cipher: aes-128-gcm, password: secret, client-fingerprint: chrome, ";
  const OurPair plain(ss, ss_client);
  const OurPair shadow_tls(
      ss + fmt::format("shadow-tls: {{enable: true, version: 3, users: [{{password: pw}}], "
                       "handshake: {{dest: {}}}}}",
                       site),
      ss_client +
          "plugin: shadow-tls, plugin-opts: {host: localhost, password: pw, version: 3, "
          "skip-cert-verify: true}");
  const OurPair jls(
      ss + fmt::format("jls-config: {{enable: true, users: [{{username: u, password: pw}}], "
                       "sni: localhost, dest: {}}}",
                       site),
      ss_client + "plugin: jls, plugin-opts: {host: localhost, username: u, password: pw}");
  const OurPair restls(ss + fmt::format("res-tls: {{enable: true, dest: {}, password: pw}}", site),
                       ss_client +
                           "plugin: restls, plugin-opts: {host: localhost, password: pw, "
                           "version-hint: tls13, skip-cert-verify: true}");
  CompareSpeeds(effort, "One stream over the TLS disguises, beside our plain Shadowsocks pair",
                {"our Shadowsocks pair", Through(*plain.client, origin)},
                {{"ShadowTLS v3", Through(*shadow_tls.client, origin), 0.8},
                 {"JLS", Through(*jls.client, origin), 0.8},
                 {"RESTLS", Through(*restls.client, origin)}});

  // The TLS mirror carries VMess only, and no issue names a pair for it.
  const test::TestCertificate issued = authority.Issue();
  const OurPair trojan = OurTrojanPair(ServerKeys(issued.certificate, issued.private_key));
  constexpr std::string_view kMirrorKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
  const OurPair mirror(
      fmt::format("type: vmess, users: [{{uuid: u}}], tlsmirror-config: {{primary-key: '{}', "
                  "dest: {}}}",
                  kMirrorKey, site),
      fmt::format("type: vmess, uuid: u, alterId: 0, cipher: auto, tls: true, servername: "
                  "localhost, skip-cert-verify: true, client-fingerprint: chrome, "
                  "tlsmirror-opts: {{primary-key: '{}'}}",
                  kMirrorKey));
  CompareSpeeds(effort, "One stream over VMess in a TLS mirror, beside our Trojan pair",
                {kOurTrojan, Through(*trojan.client, origin)},
                {{"TLS mirror", Through(*mirror.client, origin)}});
}

}  // namespace kestrune::bench
