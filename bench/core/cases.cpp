#include "bench/core/cases.h"

#include "base/text.h"
#include "bench/core/pairs.h"
#include "platform/files.h"
#include "tests/support/core/core_process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::bench {
namespace {

using test::Must;
using test::RunningCore;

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

double ResidentKiB(const test::CoreProcess& core) {
  const std::string status = Must(platform::ReadFile(fmt::format("/proc/{}/status", core.pid())));
  return Must(ParseInt(Fields(Cut(status, "VmRSS:").after).at(0)));
}

double MillisecondsSince(TimePoint start) { return (Now() - start) / 1.0ms; }

// The mixed port with DIRECT, with the core's defaults and with the app's settings, beside no
// proxy and HAProxy. Each route has an origin of its own: the ports that one leaves in TIME_WAIT
// would slow the next one's connects to the same address.
class RelayRoutes {
 public:
  enum Index { kNoProxy, kHaproxy, kCore, kAsApp, kForward };

  RelayRoutes()
      : haproxy_({"haproxy", "-db", "-f", "{settings}"}, fmt::format(R"(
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
                                                                     origins_[kHaproxy].port())),
        forward_port_(test::FreePort()),
        core_(fmt::format("{}tunnels: ['tcp,127.0.0.1:{},127.0.0.1:{}']\n", kCoreDefaults,
                          forward_port_, origins_[kForward].port())),
        as_app_(kAppDefaults),
        routes_{Plain(origins_[kNoProxy].port()), Plain(haproxy_.port()),
                Through(core_, origins_[kCore]), Through(as_app_, origins_[kAsApp])} {}

  const Peer& haproxy() const { return haproxy_; }
  // HAProxy forwards one fixed port, as the core's tunnels do; its other clients first say where
  // to.
  uint16_t forward_port() const { return forward_port_; }
  const RunningCore& core() const { return core_; }

  // Each route in turns, `times` as many turns as the effort's, printed under `heading`.
  std::vector<double> Compare(const Effort& effort, std::string_view heading, std::string_view unit,
                              const std::function<double(const Route&)>& measure,
                              int times = 1) const {
    PrintHeading(heading);
    const std::vector<double> figures = InTurns(effort, routes_, measure, times);
    PrintFigure("no proxy", figures[kNoProxy], unit);
    PrintFigure("HAProxy", figures[kHaproxy], unit);
    PrintFigure("Kestrune", figures[kCore], unit);
    PrintFigure("Kestrune with the app's settings", figures[kAsApp], unit);
    PrintFigure("with the app's settings, against HAProxy", figures[kAsApp] / figures[kHaproxy],
                "x");
    return figures;
  }

 private:
  const Origin origins_[5];
  const Peer haproxy_;
  const uint16_t forward_port_;
  const RunningCore core_;
  const RunningCore as_app_;
  const std::vector<Route> routes_;
};

double NewConnectionsPerSecond(const Route& route, const Effort& effort) {
  return ConnectionsPerSecond(route, 8, effort.length / 2);
}

}  // namespace

void MeasureRelay(const Effort& effort) {
  using enum RelayRoutes::Index;
  const RelayRoutes relay;
  const auto compare = [&](std::string_view heading, std::string_view unit, auto measure,
                           int times = 1) {
    return relay.Compare(effort, heading, unit, measure, times);
  };
  const RunningCore& core = relay.core();
  const uint16_t forward_port = relay.forward_port();

  // One stream's speed, with or without a proxy, swings by a quarter from one second to the next
  // with the processors that the scheduler gives its threads: only many turns give a steady median.
  const auto one = compare(
      "One stream", "MB/s",
      [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); }, 3);
  PrintBeside({"The relay, one stream", one[kCore], "HAProxy", one[kHaproxy], 2});
  PrintBeside({"The relay, one stream", one[kCore], "no proxy", one[kNoProxy], 0.95});

  const auto eight = compare("Eight streams", "MB/s", [&](const Route& route) {
    return MegabytesPerSecond(route, 8, effort.length);
  });
  PrintBeside({"The relay, eight streams", eight[kCore], "HAProxy", eight[kHaproxy], 1.7});
  PrintBeside({"The relay, eight streams", eight[kCore], "no proxy", eight[kNoProxy], 0.8});

  const auto rate = compare("New connections, eight clients", "/s", [&](const Route& route) {
    return NewConnectionsPerSecond(route, effort);
  });
  PrintAtLeast("against HAProxy", rate[kCore] / rate[kHaproxy], "x", 1);
  // The same work as HAProxy's: no request to read before the connection goes on.
  PrintHeading("New connections to a forwarded port, eight clients");
  const std::vector<double> forwarded =
      InTurns(effort, {Plain(relay.haproxy().port()), Plain(forward_port)},
              [&](const Route& route) { return NewConnectionsPerSecond(route, effort); });
  PrintFigure("HAProxy", forwarded[0], "/s");
  PrintFigure("Kestrune", forwarded[1], "/s");
  PrintAtLeast("against HAProxy", forwarded[1] / forwarded[0], "x", 1);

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

void MeasureRelayConnections(const Effort& effort) {
  const RelayRoutes relay;
  // Long enough to profile a core while nothing else runs.
  const auto rate = relay.Compare(
      effort, "New connections, eight clients", "/s",
      [&](const Route& route) { return NewConnectionsPerSecond(route, effort); }, 4);
  PrintFigure("with the app's settings, against the core's defaults",
              rate[RelayRoutes::kAsApp] / rate[RelayRoutes::kCore], "x");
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

}  // namespace kestrune::bench
