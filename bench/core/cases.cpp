#include "bench/core/cases.h"

#include "base/text.h"
#include "core/Corvane/common/net/relay.h"
#include "core/runtime/socket.h"
#include "core/wire/ipstack/stack.h"
#include "platform/files.h"
#include "tests/support/core/core_process.h"
#include "tests/support/http/http_server.h"
#include "tests/support/masque/service.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::bench {
namespace {

using test::Must;
using test::RunningCore;

constexpr std::string_view kCoreDefaults = "log-level: info\nrules: ['MATCH,DIRECT']\n";
// What the app writes for a new user, as far as it bears on a connection.
constexpr std::string_view kAppDefaults = R"(
log-level: error
find-process-mode: always
tcp-concurrent: true
tcp-max-read-length: 4096
keep-alive-interval: 30
ipv6: false
profile: {store-selected: false}
rules: ['MATCH,DIRECT']
)";

// An outside program that listens on a port of its own.
class Peer {
 public:
  // "{port}" in the arguments and in the settings stands for it, and "{settings}" for their file.
  explicit Peer(std::vector<std::string> arguments, std::string_view settings = "") {
    const auto fill = [&](std::string_view text) {
      return ReplaceAll(text, "{port}", std::to_string(port_));
    };
    const std::string file = files_.Write("settings", fill(settings));
    for (std::string& argument : arguments)
      argument = ReplaceAll(fill(argument), "{settings}", file);
    process_.emplace(arguments);
    if (!test::WaitForPort(port_)) throw std::runtime_error(process_->Errors());
  }

  uint16_t port() const { return port_; }

 private:
  const uint16_t port_ = test::FreePort();
  const test::TempDir files_;
  std::optional<test::Process> process_;
};

Route Through(const RunningCore& core, const Origin& origin, const char* host = "127.0.0.1") {
  return ThroughHttpProxy(core.port(), host, origin.port());
}

double ResidentKiB(const test::CoreProcess& core) {
  const std::string status = Must(platform::ReadFile(fmt::format("/proc/{}/status", core.pid())));
  return Must(ParseInt(Fields(Cut(status, "VmRSS:").after).at(0)));
}

double MillisecondsSince(TimePoint start) { return (Now() - start) / 1.0ms; }

// A server core with the listener, and a client core whose only proxy is that server.
std::pair<std::unique_ptr<RunningCore>, std::unique_ptr<RunningCore>> OurPair(
    const std::string& listener, const std::string& proxy) {
  const uint16_t port = test::FreePort();
  auto server = std::make_unique<RunningCore>(
      fmt::format("{}listeners: [{{name: in, listen: 127.0.0.1, port: {}, {}}}]", kCoreDefaults,
                  port, listener));
  auto client = std::make_unique<RunningCore>(
      fmt::format("log-level: info\nrules: ['MATCH,out']\n"
                  "proxies: [{{name: out, server: 127.0.0.1, port: {}, {}}}]",
                  port, proxy));
  return std::pair(std::move(server), std::move(client));
}

}  // namespace

void MeasureRelay(const Effort& effort) {
  // An origin for each route: the ports that one leaves in TIME_WAIT would slow the next one's
  // connects to the same address.
  enum { kNoProxy, kHaproxy, kCore, kAsApp };
  const Origin origins[4];
  const Peer haproxy({"haproxy", "-db", "-f", "{settings}"}, fmt::format(R"(
global
  maxconn 1000
listen relay
  mode tcp
  timeout connect 30s
  timeout client 30s
  timeout server 30s
  bind 127.0.0.1:{{port}}
  server origin 127.0.0.1:{}
)",
                                                                         origins[kHaproxy].port()));
  const RunningCore core(kCoreDefaults);
  const RunningCore as_app(kAppDefaults);

  const std::vector<Route> routes = {Plain(origins[kNoProxy].port()), Plain(haproxy.port()),
                                     Through(core, origins[kCore]),
                                     Through(as_app, origins[kAsApp])};
  const auto compare = [&](std::string_view heading, std::string_view unit, auto measure) {
    PrintHeading(heading);
    const std::vector<double> figures = InTurns(effort, routes, measure);
    PrintFigure("no proxy", figures[kNoProxy], unit);
    PrintFigure("HAProxy", figures[kHaproxy], unit);
    PrintFigure("Kestrune", figures[kCore], unit);
    PrintFigure("Kestrune with the app's settings", figures[kAsApp], unit);
    PrintFigure("with the app's settings, against HAProxy", figures[kAsApp] / figures[kHaproxy],
                "x");
    return figures;
  };

  const auto one = compare("One stream", "MB/s", [&](const Route& route) {
    return MegabytesPerSecond(route, 1, effort.length);
  });
  PrintAtLeast("against HAProxy", one[kCore] / one[kHaproxy], "x", 2);
  PrintAtLeast("against no proxy", one[kCore] / one[kNoProxy], "x", 0.95);

  const auto eight = compare("Eight streams", "MB/s", [&](const Route& route) {
    return MegabytesPerSecond(route, 8, effort.length);
  });
  PrintAtLeast("against HAProxy", eight[kCore] / eight[kHaproxy], "x", 1.7);
  PrintAtLeast("against no proxy", eight[kCore] / eight[kNoProxy], "x", 0.8);

  const auto rate = compare("New connections, eight clients", "/s", [&](const Route& route) {
    return ConnectionsPerSecond(route, 8, effort.length / 2);
  });
  PrintAtLeast("against HAProxy", rate[kCore] / rate[kHaproxy], "x", 1);

  const auto trip = compare("Round trip of one byte", "us", [&](const Route& route) {
    return RoundTripMicroseconds(route, effort.length / 2);
  });
  PrintAtMost("against HAProxy", trip[kCore] / trip[kHaproxy], "x", 1.15);

  // Datagrams come in bursts, which the relay should take and give in few system calls.
  PrintHeading("UDP datagrams of 100 bytes through the SOCKS5 association, 64 at a time");
  const UdpEcho echo;
  const std::vector<uint16_t> socks_ports = {0, core.port()};
  std::vector<std::vector<double>> samples(socks_ports.size());
  for (int turn = 0; turn < effort.turns; ++turn) {
    for (size_t i = 0; i < socks_ports.size(); ++i) {
      samples[i].push_back(DatagramsPerSecond(echo.port(), socks_ports[i], 100, 64, effort.length));
    }
  }
  const double direct = Median(samples[0]), relayed = Median(samples[1]);
  PrintFigure("no proxy", direct, "/s");
  PrintFigure("Kestrune", relayed, "/s");
  PrintFigure("against no proxy", relayed / direct, "x");
  PrintFigure("the machine's load over the last minute", MachineLoad(), "");
}

void MeasureFootprint(const Effort& effort) {
  for (const std::string_view settings : {kCoreDefaults, kAppDefaults}) {
    PrintHeading(settings == kCoreDefaults ? "Footprint" : "Footprint with the app's settings");
    // A start is short, and a busy machine's moments differ more than starts do: take many.
    std::vector<double> starts;
    for (int turn = 0; turn < 4 * effort.turns; ++turn) {
      const TimePoint start = Now();
      const RunningCore core(settings);
      starts.push_back(MillisecondsSince(start));
    }
    PrintAtMost("from its start to an open port", Median(starts), "ms", 50);

    const Origin origin;
    const RunningCore core(settings);
    const double idle = ResidentKiB(core);
    PrintAtMost("idle core", idle / 1024, "MiB", 25);
    const auto conns = IdleConnections(Through(core, origin), effort.idle_connections);
    // What a connection's handshake left on its stack goes once it has been idle for a second.
    Sleep(1500ms);
    PrintAtMost(fmt::format("each of {} idle connections", conns.size()),
                (ResidentKiB(core) - idle) / conns.size(), "KiB", 8);
  }
}

void MeasureRules(const Effort& effort) {
  const std::string base = "log-level: info\nhosts: {origin.example.com: 127.0.0.1}\n";
  std::string rules = base + "rules:\n";
  for (int i = 0; i < 10'000 / 4; ++i) {
    rules += fmt::format(
        "- DOMAIN,www.site{0}.example.com,REJECT\n- DOMAIN-SUFFIX,zone{0}.example.com,REJECT\n"
        "- DOMAIN-KEYWORD,word{0},REJECT\n- IP-CIDR,10.{1}.{2}.0/24,REJECT,no-resolve\n",
        i, i / 256, i % 256);
  }
  std::string domains;
  for (uint32_t i = 0; i < 200'000; ++i)
    domains += fmt::format("+.{:x}.example.com\n", i * 2654435761u);

  const Origin origins[3];
  const RunningCore single(base + "rules: ['MATCH,DIRECT']");
  const RunningCore plain(rules + "- MATCH,DIRECT\n");
  RunningCore provided(base + "rules: ['MATCH,DIRECT']", {{"domains.txt", domains}});

  PrintHeading("A rule provider of 200,000 domains");
  const double before = ResidentKiB(provided);
  const TimePoint start = Now();
  const std::string refusal = provided.Reload(base + R"(
rule-providers:
  ads: {type: file, behavior: domain, format: text, path: domains.txt}
rules: ['RULE-SET,ads,REJECT', 'MATCH,DIRECT']
)");
  if (!refusal.empty() || !provided.WaitForProvider("ads"))
    throw std::runtime_error(provided.Log());
  PrintAtMost("loads in", MillisecondsSince(start), "ms", 1000);
  Sleep(effort.length / 2);
  PrintAtMost("adds", (ResidentKiB(provided) - before) / 1024, "MiB", 16);

  PrintHeading("New connections that miss every rule");
  const char* host = "origin.example.com";
  const auto rates = InTurns(
      effort,
      {Through(single, origins[0], host), Through(plain, origins[1], host),
       Through(provided, origins[2], host)},
      [&](const Route& route) { return ConnectionsPerSecond(route, 8, effort.length / 2); });
  PrintFigure("a single MATCH", rates[0], "/s");
  PrintAtLeast("10,000 plain rules, against that", rates[1] / rates[0], "x", 0.5);
  PrintAtLeast("the provider, against that", rates[2] / rates[0], "x", 0.9);
}

void MeasureProtocols(const Effort& effort) {
  const Origin origin;
  const auto compare = [&](std::string_view heading, const std::string& listener,
                           const std::string& proxy, const Peer& their_client, double goal) {
    const uint16_t port = test::FreePort();
    const RunningCore server(
        fmt::format("{}listeners: [{{name: in, listen: 127.0.0.1, port: {}, {}}}]", kCoreDefaults,
                    port, listener));
    const RunningCore client(
        fmt::format("log-level: info\nrules: ['MATCH,out']\n"
                    "proxies: [{{name: out, server: 127.0.0.1, port: {}, password: secret, {}}}]",
                    port, proxy));
    PrintHeading(heading);
    const auto speeds = InTurns(
        effort, {ThroughSocksProxy(their_client.port(), origin.port()), Through(client, origin)},
        [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); });
    PrintFigure("their client and server", speeds[0], "MB/s");
    PrintFigure("our client and server", speeds[1], "MB/s");
    PrintAtLeast("against theirs", speeds[1] / speeds[0], "x", goal);
  };

  const Peer ss_server(
      {"ss-server", "-s", "127.0.0.1", "-p", "{port}", "-k", "secret", "-m", "aes-128-gcm"});
  const Peer ss_local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_server.port()), "-l",
                       "{port}", "-k", "secret", "-m", "aes-128-gcm"});
  compare("One stream over Shadowsocks (aes-128-gcm), beside ss-local and ss-server",
          "type: shadowsocks, cipher: aes-128-gcm, password: secret",
          "type: ss, cipher: aes-128-gcm", ss_local, 4);

  // The same Shadowsocks pair, with kcptun between them, error correction on: each side's kcptun
  // keeps its own defaults, and ours takes their windows.
  const Peer ss_inner(
      {"ss-server", "-s", "127.0.0.1", "-p", "{port}", "-k", "secret", "-m", "aes-128-gcm"});
  const uint16_t their_kcptun_port = test::FreePort();
  const test::Process their_kcptun_server(
      {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", their_kcptun_port), "-t",
       fmt::format("127.0.0.1:{}", ss_inner.port()), "--key", "tunnel", "--quiet"});
  const Peer their_kcptun_client({"kcptun-client", "-l", "127.0.0.1:{port}", "-r",
                                  fmt::format("127.0.0.1:{}", their_kcptun_port), "--key", "tunnel",
                                  "--quiet"});
  const Peer ss_over_kcptun({"ss-local", "-s", "127.0.0.1", "-p",
                             std::to_string(their_kcptun_client.port()), "-l", "{port}", "-k",
                             "secret", "-m", "aes-128-gcm"});
  compare(
      "One stream over Shadowsocks and kcptun, beside ss-local and ss-server over the kcptun "
      "pair",
      "type: shadowsocks, cipher: aes-128-gcm, password: secret, "
      "kcp-tun: {enable: true, key: tunnel, sndwnd: 1024, rcvwnd: 1024}",
      "type: ss, cipher: aes-128-gcm, plugin: kcptun, plugin-opts: {key: tunnel}", ss_over_kcptun,
      1.5);

  const test::TempDir files;
  const test::TestCertificate issued = test::TestAuthority().Issue();
  const auto trojan_settings = [](std::string_view role, uint16_t remote, std::string_view tls) {
    return fmt::format(R"({{"run_type": "{}", "local_addr": "127.0.0.1", "local_port": {{port}},
        "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["secret"], "ssl": {{{}}}}})",
                       role, remote, tls);
  };
  const Peer trojan_server(
      {"trojan", "-c", "{settings}"},
      trojan_settings("server", test::FreePort(),
                      fmt::format(R"("cert": "{}", "key": "{}")",
                                  files.Write("cert", issued.certificate).string(),
                                  files.Write("key", issued.private_key).string())));
  const Peer trojan_client({"trojan", "-c", "{settings}"},
                           trojan_settings("client", trojan_server.port(), R"("verify": false)"));
  compare("One stream over Trojan, beside the trojan pair",
          fmt::format("type: trojan, users: [{{username: u, password: secret}}], certificate: {}, "
                      "private-key: {}",
                      Quote(issued.certificate), Quote(issued.private_key)),
          "type: trojan, skip-cert-verify: true", trojan_client, 2.5);

  // Sudoku has no other implementation here, so our Trojan pair is its yardstick, in the same run.
  const auto pair = OurPair;
  const auto trojan = pair(fmt::format("type: trojan, users: [{{username: u, password: secret}}], "
                                       "certificate: {}, private-key: {}",
                                       Quote(issued.certificate), Quote(issued.private_key)),
                           "type: trojan, password: secret, skip-cert-verify: true");
  const auto sudoku = pair("type: sudoku, key: secret", "type: sudoku, key: secret");
  const auto tunnel = pair("type: sudoku, key: secret, http-mask-mode: stream",
                           "type: sudoku, key: secret, http-mask-mode: stream");
  PrintHeading("One stream over Sudoku, beside our Trojan pair");
  const auto speeds =
      InTurns(effort,
              {Through(*trojan.second, origin), Through(*sudoku.second, origin),
               Through(*tunnel.second, origin)},
              [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); });
  PrintFigure("our Trojan pair", speeds[0], "MB/s");
  PrintFigure("our Sudoku pair", speeds[1], "MB/s");
  PrintFigure("our Sudoku pair through the stream tunnel", speeds[2], "MB/s");
  // Every byte takes four to nine on the wire and a table lookup at each end.
  PrintAtLeast("Sudoku against Trojan", speeds[1] / speeds[0], "x", 0.025);
  PrintAtLeast("the tunnel against plain Sudoku", speeds[2] / speeds[1], "x", 0.5);

  // Nor of AnyTLS: its frames and first padded writes against Trojan's bare stream.
  const auto anytls = pair(fmt::format("type: anytls, users: {{u: secret}}, certificate: {}, "
                                       "private-key: {}",
                                       Quote(issued.certificate), Quote(issued.private_key)),
                           "type: anytls, password: secret, skip-cert-verify: true");
  PrintHeading("One stream over AnyTLS, beside our Trojan pair");
  const auto anytls_speeds =
      InTurns(effort, {Through(*trojan.second, origin), Through(*anytls.second, origin)},
              [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); });
  PrintFigure("our Trojan pair", anytls_speeds[0], "MB/s");
  PrintFigure("our AnyTLS pair", anytls_speeds[1], "MB/s");
  PrintAtLeast("AnyTLS against Trojan", anytls_speeds[1] / anytls_speeds[0], "x", 1);

  // Nor of Snell: version 4's growing frames against Trojan's bare stream.
  const auto snell = pair("type: snell, psk: secret", "type: snell, psk: secret, version: 4");
  PrintHeading("One stream over Snell, beside our Trojan pair");
  const auto snell_speeds =
      InTurns(effort, {Through(*trojan.second, origin), Through(*snell.second, origin)},
              [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); });
  PrintFigure("our Trojan pair", snell_speeds[0], "MB/s");
  PrintFigure("our Snell pair", snell_speeds[1], "MB/s");
  PrintAtLeast("Snell against Trojan", snell_speeds[1] / snell_speeds[0], "x", 1);

  // No other TUIC server is here either: our Trojan pair is again the yardstick.
  const auto tuic = pair(fmt::format("type: tuic, users: {{{0}: secret}}, certificate: {1}, "
                                     "private-key: {2}",
                                     "3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11",
                                     Quote(issued.certificate), Quote(issued.private_key)),
                         "type: tuic, uuid: 3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11, "
                         "password: secret, skip-cert-verify: true");
  for (const int streams : {1, 8}) {
    PrintHeading(streams == 1 ? "One stream over TUIC v5, beside our Trojan pair"
                              : "8 streams at once over TUIC v5, beside our Trojan pair");
    const auto rates = InTurns(
        effort, {Through(*trojan.second, origin), Through(*tuic.second, origin)},
        [&](const Route& route) { return MegabytesPerSecond(route, streams, effort.length); });
    PrintFigure("our Trojan pair", rates[0], "MB/s");
    PrintFigure("our TUIC pair", rates[1], "MB/s");
    // QUIC does in user space what TCP and TLS leave to the kernel and to AES instructions.
    PrintAtLeast("TUIC against Trojan", rates[1] / rates[0], "x", 0.1);
  }
}

void MeasureConnectTunnels(const Effort& effort) {
  const Origin origin;
  const test::TestCertificate issued = test::TestAuthority().Issue();
  const auto pair = OurPair;
  // No other TrustTunnel or MASQUE server is here: our Trojan pair is the yardstick.
  const auto trojan = pair(fmt::format("type: trojan, users: [{{username: u, password: secret}}], "
                                       "certificate: {}, private-key: {}",
                                       Quote(issued.certificate), Quote(issued.private_key)),
                           "type: trojan, password: secret, skip-cert-verify: true");

  // TrustTunnel, over either carrier.
  const std::string trusttunnel_server = fmt::format(
      "type: trusttunnel, users: [{{username: u, password: secret}}], certificate: {}, "
      "private-key: {}, ",
      Quote(issued.certificate), Quote(issued.private_key));
  const std::string trusttunnel =
      "type: trusttunnel, username: u, password: secret, skip-cert-verify: true, ";
  const auto over_h2 = pair(trusttunnel_server + "network: [tcp]", trusttunnel + "quic: false");
  const auto over_h3 = pair(trusttunnel_server + "network: [udp]", trusttunnel + "quic: true");
  for (const int streams : {1, 8}) {
    PrintHeading(streams == 1 ? "One stream over TrustTunnel, beside our Trojan pair"
                              : "8 streams at once over TrustTunnel, beside our Trojan pair");
    const auto rates = InTurns(
        effort,
        {Through(*trojan.second, origin), Through(*over_h2.second, origin),
         Through(*over_h3.second, origin)},
        [&](const Route& route) { return MegabytesPerSecond(route, streams, effort.length); });
    PrintFigure("our Trojan pair", rates[0], "MB/s");
    PrintFigure("our TrustTunnel pair over HTTP/2", rates[1], "MB/s");
    PrintFigure("our TrustTunnel pair over HTTP/3", rates[2], "MB/s");
    PrintAtLeast("TrustTunnel over HTTP/2 against Trojan", rates[1] / rates[0], "x", 0.3);
    PrintAtLeast("TrustTunnel over HTTP/3 against Trojan", rates[2] / rates[0], "x", 0.1);
  }

  // MASQUE: a service of our own for each client ends the tunnel's connections in a stack
  // of its own and dials the origin for each, as it dials each CONNECT of the layer-4 mode.
  struct MasqueRig {
    ipstack::StackPtr egress;
    std::unique_ptr<test::MasqueService> service;
    std::unique_ptr<RunningCore> client;
    ~MasqueRig() {
      client.reset();
      service.reset();
      egress->Close();
    }
  };
  const test::AccountKey account;
  const auto masque = [&](std::string_view network) {
    auto rig = std::make_unique<MasqueRig>();
    auto [tunnel_side, egress_side] = ipstack::MakeDevicePair(1500);
    rig->egress = Must(ipstack::Stack::Start(
        egress_side, {.addresses = {IpAddr::V4(10, 0, 0, 1)}, .accept_tcp = [](StreamPtr conn) {
                        const Result<StreamPtr> out = ConnectTcp({}, conn->LocalAddr().endpoint());
                        if (out) Relay(*conn, **out);
                      }}));
    rig->service = std::make_unique<test::MasqueService>(
        tunnel_side, [](const Context& ctx, const AddrPort& to) { return ConnectTcp(ctx, to); },
        account.public_der);
    rig->client = std::make_unique<RunningCore>(fmt::format(
        "log-level: info\nrules: ['MATCH,out']\nproxies: [{{name: out, type: masque, server: "
        "127.0.0.1, port: {}, {}, ip: 172.16.0.2, network: '{}'}}]",
        rig->service->port(), rig->service->ProxyKeys(account), network));
    return rig;
  };
  const auto masque_h3 = masque("h3");
  const auto masque_h2 = masque("h2");
  const auto masque_l4 = masque("h3-l4proxy");
  for (const int streams : {1, 8}) {
    PrintHeading(streams == 1 ? "One stream over MASQUE, beside our Trojan pair"
                              : "8 streams at once over MASQUE, beside our Trojan pair");
    const auto rates = InTurns(
        effort,
        {Through(*trojan.second, origin), Through(*masque_h3->client, origin),
         Through(*masque_h2->client, origin), Through(*masque_l4->client, origin)},
        [&](const Route& route) { return MegabytesPerSecond(route, streams, effort.length); });
    PrintFigure("our Trojan pair", rates[0], "MB/s");
    PrintFigure("MASQUE, CONNECT-IP over HTTP/3", rates[1], "MB/s");
    PrintFigure("MASQUE, CONNECT-IP over HTTP/2", rates[2], "MB/s");
    PrintFigure("MASQUE, one CONNECT a stream", rates[3], "MB/s");
    // Both stacks of the packet modes run in user space.
    PrintAtLeast("CONNECT-IP over HTTP/3 against Trojan", rates[1] / rates[0], "x", 0.02);
    PrintAtLeast("CONNECT-IP over HTTP/2 against Trojan", rates[2] / rates[0], "x", 0.02);
    PrintAtLeast("one CONNECT a stream against Trojan", rates[3] / rates[0], "x", 0.1);
  }
}

void MeasureV2rayTransports(const Effort& effort) {
  const Origin origin;
  const auto pair = OurPair;
  constexpr std::string_view kId = "00112233-4455-6677-8899-aabbccddeeff";

  // XHTTP has no other end here: our VLESS pair over the bare TLS stream is its yardstick.
  const test::TestCertificate issued = test::TestAuthority().Issue();
  const std::string vless_server =
      fmt::format("type: vless, users: [{{uuid: {}}}], certificate: {}, private-key: {}", kId,
                  Quote(issued.certificate), Quote(issued.private_key));
  const std::string vless_client =
      fmt::format("type: vless, uuid: {}, tls: true, skip-cert-verify: true", kId);
  const auto vless = pair(vless_server, vless_client);
  const auto xhttp =
      pair(vless_server + ", xhttp-config: {path: /x}",
           vless_client + ", network: xhttp, xhttp-opts: {path: /x, mode: stream-one}");
  PrintHeading("One stream over XHTTP in stream-one mode, beside our plain VLESS pair");
  const auto xhttp_speeds =
      InTurns(effort, {Through(*vless.second, origin), Through(*xhttp.second, origin)},
              [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); });
  PrintFigure("our VLESS pair", xhttp_speeds[0], "MB/s");
  PrintFigure("our VLESS pair over XHTTP", xhttp_speeds[1], "MB/s");
  PrintAtLeast("XHTTP against plain", xhttp_speeds[1] / xhttp_speeds[0], "x", 0.5);

  // mKCP beside v2ray's own pair, each side with its defaults. Their server listens on UDP alone;
  // a forward on the same TCP port shows when it is up.
  const uint16_t their_kcp_port = test::FreePort();
  const test::TempDir files;
  const test::Process their_server({"v2ray", "-config",
                                    files
                                        .Write("server.json", fmt::format(R"({{"inbounds": [
        {{"listen": "127.0.0.1", "port": {0}, "protocol": "vmess",
          "settings": {{"clients": [{{"id": "{1}"}}]}}, "streamSettings": {{"network": "kcp"}}}},
        {{"listen": "127.0.0.1", "port": {0}, "protocol": "dokodemo-door",
          "settings": {{"address": "127.0.0.1", "port": 9}}}}],
        "outbounds": [{{"protocol": "freedom"}}]}})",
                                                                          their_kcp_port, kId))
                                        .string()});
  if (!test::WaitForPort(their_kcp_port)) throw std::runtime_error("v2ray's server did not start");
  const Peer their_client({"v2ray", "-config", "{settings}"}, fmt::format(R"({{"inbounds": [
        {{"listen": "127.0.0.1", "port": {{port}}, "protocol": "socks"}}],
        "outbounds": [{{"protocol": "vmess", "streamSettings": {{"network": "kcp"}},
          "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {0},
            "users": [{{"id": "{1}"}}]}}]}}}}]}})",
                                                                          their_kcp_port, kId));
  const auto mkcp = pair(
      fmt::format("type: vmess, users: [{{uuid: {}, alterId: 0}}], mkcp-config: {{enable: true}}",
                  kId),
      fmt::format("type: vmess, uuid: {}, cipher: auto, alterId: 0, network: kcp", kId));
  PrintHeading("One stream over VMess and mKCP, beside v2ray's client and server over mKCP");
  const auto kcp_speeds = InTurns(
      effort,
      {ThroughSocksProxy(their_client.port(), origin.port()), Through(*mkcp.second, origin)},
      [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); });
  PrintFigure("their client and server", kcp_speeds[0], "MB/s");
  PrintFigure("our client and server", kcp_speeds[1], "MB/s");
  PrintAtLeast("against theirs", kcp_speeds[1] / kcp_speeds[0], "x", 2);
}

void MeasureDisguises(const Effort& effort) {
  const Origin origin;
  const auto pair = OurPair;
  // The disguises cost only their handshake and a few bytes a record, so plain Shadowsocks is their
  // yardstick. The site they pretend to visit need do nothing but shake hands.
  const test::TestAuthority authority;
  const test::HttpServer cover(
      [](http::Exchange& exchange) { (void)exchange.Respond({}, "cover"); },
      authority.ServerConfig({"localhost"}));
  const std::string ss = "type: shadowsocks, cipher: aes-128-gcm, password: secret, ";
  const std::string ss_client = "type: ss, cipher: aes-128-gcm, password: secret, ";
  const auto plain = pair(ss, ss_client);
  const auto shadow_tls =
      pair(ss + fmt::format("shadow-tls: {{enable: true, version: 3, users: [{{password: pw}}], "
                            "handshake: {{dest: '{}'}}}}",
                            cover.addr().ToString()),
           ss_client +
               "client-fingerprint: chrome, plugin: shadow-tls, plugin-opts: {host: localhost, "
               "password: pw, version: 3, skip-cert-verify: true}");
  const auto jls =
      pair(ss + fmt::format("jls-config: {{enable: true, users: [{{username: u, password: pw}}], "
                            "sni: localhost, dest: '{}'}}",
                            cover.addr().ToString()),
           ss_client +
               "client-fingerprint: chrome, plugin: jls, plugin-opts: {host: localhost, "
               "username: u, password: pw}");
  PrintHeading("One stream over ShadowTLS and JLS, beside our plain Shadowsocks pair");
  const auto disguised =
      InTurns(effort,
              {Through(*plain.second, origin), Through(*shadow_tls.second, origin),
               Through(*jls.second, origin)},
              [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); });
  PrintFigure("our Shadowsocks pair", disguised[0], "MB/s");
  PrintFigure("behind ShadowTLS version 3", disguised[1], "MB/s");
  PrintFigure("behind JLS", disguised[2], "MB/s");
  PrintAtLeast("ShadowTLS against plain", disguised[1] / disguised[0], "x", 0.8);
  PrintAtLeast("JLS against plain", disguised[2] / disguised[0], "x", 0.8);
}

}  // namespace kestrune::bench
