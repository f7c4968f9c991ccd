// How long a typical override script takes over a large profile: it drops servers by name, renames
// the rest with a flag, and adds two groups of them, over 5,000 servers and 10,000 rules.

#include <QElapsedTimer>
#include <algorithm>

#include "app/config_compile/script_runner.h"
#include "base/json.h"
#include "base/yaml.h"
#include "bench/app_script/es5_engine.h"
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

// The same in the language that the engine before could run.
constexpr char kEs5Script[] = R"js(
var flags = {'Hong Kong': '🇭🇰', Japan: '🇯🇵', Singapore: '🇸🇬', 'United States': '🇺🇸'};

function main(config) {
  var proxies = config.proxies
    .filter(function(proxy) { return !/expires|traffic|official/i.test(proxy.name); })
    .map(function(proxy) {
      var place = Object.keys(flags).find(function(key) { return proxy.name.indexOf(key) === 0; });
      var renamed = Object.assign({}, proxy);
      renamed.name = (place ? flags[place] : '🏳') + ' ' + proxy.name;
      return renamed;
    });
  var names = proxies.map(function(proxy) { return proxy.name; });
  var result = Object.assign({}, config);
  result.proxies = proxies;
  result['proxy-groups'] = [
    {name: 'Auto', type: 'url-test', url: 'https://www.gstatic.com/generate_204', interval: 300,
     proxies: names},
    {name: 'Hong Kong', type: 'select',
     proxies: names.filter(function(name) { return name.indexOf('Hong Kong') >= 0; })}
  ].concat(config['proxy-groups']);
  return result;
}
)js";

// What the app did with a script before: the configuration in a global, and back as JSON.
Result<ValueMap> runEs5Script(ValueMap config) {
  constexpr char kCallMain[] = R"(
  (function(result) {
    if (result === null || typeof result !== "object" || Array.isArray(result))
      throw new TypeError("main must return an object");
    return JSON.stringify(result);
  })(main(JSON.parse(__config)))
)";
  if (config["proxy-providers"].IsNull()) config.Set("proxy-providers", ValueMap());
  const std::string json = ToJson(std::move(config));
  const ScriptText globals[] = {{"__config", json}};
  const std::string program = std::string(kEs5Script) + "\n;" + kCallMain;
  const std::string returned = TRY(evaluateEs5Script(program, globals, kScriptTimeLimit));
  return std::move(TRY(ParseJson(returned)).MutableMap());
}

template <typename Run>
qint64 median(int rounds, const ValueMap& config, Run run, Value& result) {
  std::vector<qint64> times;
  for (int round = 0; round < rounds; ++round) {
    QElapsedTimer clock;
    clock.start();
    result = Must(run(config));
    times.push_back(clock.elapsed());
  }
  std::ranges::sort(times);
  return times[rounds / 2];
}

int measure(int rounds) {
  const ValueMap config = largeConfig();
  Value today;
  Value before;
  const qint64 todays = median(
      rounds, config, [](ValueMap given) { return runOverrideScript(kScript, std::move(given)); },
      today);
  const qint64 befores = median(rounds, config, runEs5Script, before);
  if (today != before || today["proxies"].AsList().size() != kServers - kServers / 50 ||
      today["proxy-groups"][1]["proxies"].AsList().size() != 1200) {
    fmt::print(stderr, "the two engines disagree, or the script did not do its work\n");
    return 1;
  }
  fmt::print(
      "an override script over {} servers and {} rules: median {} ms; the ECMAScript 5.1 engine "
      "of before, {} ms\n",
      kServers, kRules, todays, befores);
  return 0;
}

}  // namespace
}  // namespace kestrune::app

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  return kestrune::app::measure(quick ? 1 : 7);
}
