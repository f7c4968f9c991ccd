// How long a typical override script takes over a large profile: it drops servers by name, renames
// the rest with a flag, and adds two groups of them, over 5,000 servers and 10,000 rules.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>

#include "app/config_compile/script_runner.h"
#include "app/state/qt_text.h"
#include "base/yaml.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/waiting.h"
#include "tests/support/result_matchers.h"

namespace kestrune::app {
namespace {

using test::Must;

constexpr int kServers = 5000;
constexpr int kRules = 10000;

ValueMap largeConfig() {
  constexpr const char* kPlaces[] = {"Hong Kong", "Japan", "Singapore", "United States"};
  std::string yaml = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < kServers; ++i) {
    yaml += fmt::format(
        "  - {{name: '{1} {0}{2}', type: trojan, server: s{0}.example.com, port: 443, "
        "password: secret-{0}, sni: s{0}.example.com, network: ws, ws-opts: {{path: /{0}}}}}\n",
        i, kPlaces[i % 4], i % 50 == 0 ? " expires 2026-01-01" : "");
  }
  yaml += "proxy-groups:\n  - {name: Choice, type: select, proxies: [DIRECT]}\nrules:\n";
  for (int i = 0; i < kRules; ++i) {
    yaml += i % 4 == 0
                ? fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", i / 256, i % 256)
                : fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,Choice\n", i);
  }
  return Must(ParseYaml(yaml + "  - MATCH,Choice\n")).MutableMap();
}

constexpr char kScript[] = R"js(
const flags = {'Hong Kong': '🇭🇰', Japan: '🇯🇵', Singapore: '🇸🇬', 'United States': '🇺🇸'};

function main(config) {
  const proxies = config.proxies
    .filter(({name}) => !/expires|traffic|official/i.test(name))
    .map((proxy) => {
      const place = Object.keys(flags).find((key) => proxy.name.startsWith(key));
      return {...proxy, name: `${flags[place] ?? '🏳'} ${proxy.name}`};
    });
  const names = proxies.map(({name}) => name);
  return {
    ...config,
    proxies,
    'proxy-groups': [
      {name: 'Auto', type: 'url-test', url: 'https://www.gstatic.com/generate_204', interval: 300,
       proxies: names},
      {name: 'Hong Kong', type: 'select', proxies: names.filter((name) => name.includes('Hong Kong'))},
      ...config['proxy-groups'],
    ],
  };
}
)js";

int measure(int rounds) {
  const ValueMap config = largeConfig();
  std::vector<qint64> times;
  ValueMap result;
  for (int round = 0; round < rounds; ++round) {
    // The compile hands the script a map of its own, and reads what comes back on a worker: the
    // copies of these maps on the UI thread are this program's alone.
    ValueMap given = config;
    QElapsedTimer clock;
    clock.start();
    const Future<ValueMap> run = runOverrideScript(kScript, std::move(given));
    if (!test::eventually([&] { return run.isDone(); })) return 1;
    times.push_back(clock.elapsed());
    result = Must(run.result());
  }
  if (result["proxies"].AsList().size() != kServers - kServers / 50 ||
      result["proxy-groups"][1]["proxies"].AsList().size() != 1200 ||
      !result["proxies"][0]["name"].AsString().starts_with("\U0001F1EF\U0001F1F5 ")) {
    fmt::print(stderr, "the script did not do its work\n");
    return 1;
  }
  std::ranges::sort(times);
  // The goal is what the ECMAScript 5.1 engine before took, in the same sitting.
  fmt::print("an override script over {} servers and {} rules: median {} ms (goal 170)\n", kServers,
             kRules, times[rounds / 2]);
  return 0;
}

}  // namespace
}  // namespace kestrune::app

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const QCoreApplication application(argc, argv);
  kestrune::app::setScriptProgramFolder(
      kestrune::app::fromPath(kestrune::test::ProgramPath("KestruneScript").parent_path()));
  return kestrune::app::measure(quick ? 1 : 7);
}
