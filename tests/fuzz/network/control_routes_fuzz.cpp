// What a caller who holds the control interface's secret can send its routes: requests over both
// versions of HTTP, with their query strings and JSON bodies, to a running configuration of
// proxies with passwords, groups that choose and fall back, a provider of proxies and one of rules,
// and the DNS section, with the store of the dashboard's settings in a folder of its own. The
// first byte picks whether the interface asks for the secret (then the requests carry it as a
// header) and whether the debug routes are on. A reply never shows a proxy's password, which is
// drawn at random, unless the request carried it: the fuzzer learns it from this very check's
// comparisons, and a route that echoes what it was asked (a DNS query's name) then shows it.
//
// Routes that would reach past this process or wait on the clock are answered here and never
// routed: replacing or patching the configuration, which opens ports; restarts and downloads;
// delay tests and health checks, which dial; and the streams of traffic, memory, logs and
// connections, which send once a second for as long as the client stays.
#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/hub/executor/executor.h"
#include "core/Corvane/hub/route/router.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/statistic/manager.h"
#include "platform/random.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/mains/sandbox.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kConfiguration = R"(
mode: rule
log-level: silent
dns: {enable: true, nameserver: ["rcode://success"]}
proxies:
  - {name: ss, type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm,
     password: "{password}"}
  - {name: "a name/with%20escapes", type: socks5, server: 192.0.2.2, port: 1080, username: user,
     password: "{password}"}
proxy-groups:
  - {name: choice, type: select, proxies: [ss, "a name/with%20escapes", fallen, DIRECT],
     use: [listed]}
  - {name: fallen, type: fallback, proxies: [REJECT], url: "http://192.0.2.9/", interval: 3600}
proxy-providers:
  listed:
    type: inline
    payload:
      - {name: from-provider, type: trojan, server: 192.0.2.3, port: 443,
         password: "{password}"}
rule-providers:
  blocked: {type: inline, behavior: domain, payload: ["+.blocked.test"]}
rules:
  - RULE-SET,blocked,REJECT
  - DOMAIN-SUFFIX,example.com,choice
  - MATCH,choice
)";

// The running configuration, once: applying one costs more than most runs.
struct Running {
  Running() : password(HexEncode(platform::RandomArray<16>())) {
    log::SetLevel(log::LogLevel::kSilent);
    Paths().SetHomeDir(home.path().string());
    executor::Initialize();
    const std::string text = ReplaceAll(kConfiguration, "{password}", password);
    executor::ApplyConfig(executor::ParseWithBytes(text).value());
    // Its ticker starts with its first use, and lives on: before the runs, which wait for the
    // tasks that they start.
    (void)statistic::GlobalManager();
  }

  const std::string password;
  const TempDir home;
};

bool Routed(const route::Exchange& exchange) {
  const std::vector<std::string_view> path = Fields(exchange.path(), "/");
  if (path.empty()) return true;
  const std::string_view first = path.front(), last = path.back();
  for (const std::string_view streamed : {"traffic", "memory", "logs"}) {
    if (first == streamed) return false;
  }
  if (first == "restart" || first == "upgrade") return false;
  if (first == "configs" && exchange.head().method != "GET") return false;
  if (last == "delay" || last == "healthcheck") return false;
  return !(first == "connections" && exchange.WantsWebSocket());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Running running;
  if (size == 0) return 0;
  const route::Router router{.is_debug = (data[0] & 2) != 0,
                             .secret = data[0] & 1 ? "the secret" : ""};
  const auto client = std::make_shared<ScriptedStream>(ByteView(data, size).subspan(1));
  {
    // HTTP/2's writer may still be sending its farewell once the connection is served.
    const TasksSettle settle;
    http::ServeConn({}, client, [&](http::Exchange& raw) {
      route::Exchange exchange(raw);
      if (!Routed(exchange)) return exchange.Refuse(403, "not here");
      router.Handle(exchange);
    });
  }
  const bool asked = Contains(AsText(ByteView(data, size)), running.password);
  if (!asked && Contains(AsText(client->written()), running.password)) std::abort();
  return 0;
}

}  // namespace kestrune::test
