// How long a large profile takes from its file to a core that runs it, and for how long that holds
// the UI thread at a stretch.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>

#include "tests/support/headless_app/headless_app.h"

namespace kestrune::app {
namespace {

using test::await;
using test::Must;

constexpr int kServers = 5000;
constexpr int kRules = 10000;

QByteArray largeProfile() {
  std::string yaml = "proxies:\n";
  std::string names;
  for (int i = 0; i < kServers; ++i) {
    yaml += fmt::format(
        "  - {{name: server-{0}, type: trojan, server: 127.0.0.1, port: 9, password: secret-{0}, "
        "sni: s{0}.example.com, network: ws, ws-opts: {{path: /{0}}}}}\n",
        i);
    names += fmt::format("{}server-{}", i == 0 ? "" : ", ", i);
  }
  yaml += fmt::format("proxy-groups:\n  - {{name: Choice, type: select, proxies: [{}]}}\nrules:\n",
                      names);
  for (int i = 0; i < kRules; ++i) {
    yaml += i % 4 == 0
                ? fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", i / 256, i % 256)
                : fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,Choice\n", i);
  }
  return toQByteArray(yaml + "  - MATCH,Choice\n");
}

// The longest that a timer of one millisecond had to wait.
class StallMeter : public QObject {
 public:
  StallMeter() {
    m_timer.start(1);
    m_timer.callOnTimeout(this, [this] { m_longest = std::max(m_longest, m_sinceTick.restart()); });
    m_sinceTick.start();
  }
  qint64 longest() const { return m_longest; }

 private:
  QTimer m_timer;
  QElapsedTimer m_sinceTick;
  qint64 m_longest = 0;
};

int measure(int rounds) {
  test::HeadlessApp app;
  // An empty rule section leaves the profile's own rules in force.
  Must(await(app->configs.saveConfigContent(kDefaultConfigId, "[Rule]\n")));
  Must(await(app->profiles.addLocalProfile("large", largeProfile())));
  Must(await(app->setup.updateStatus(true, true)));
  Must(await(delay(std::chrono::seconds(2))));  // the debounced applies pass

  std::vector<qint64> times;
  const StallMeter stalls;
  for (int round = 0; round < rounds; ++round) {
    QElapsedTimer clock;
    clock.start();
    Must(await(app->setup.applyProfileNow({.force = true})));
    times.push_back(clock.elapsed());
  }
  const Group* group = findGroup(app->state.groups.get(), "Choice");
  if (group == nullptr || group->all.size() != kServers) {
    fmt::print(stderr, "the core does not show the profile's servers\n");
    return 1;
  }
  std::ranges::sort(times);
  fmt::print(
      "{} servers and {} rules, compiled and applied: median {} ms, slowest {} ms (goal 2000)\n",
      kServers, kRules, times[rounds / 2], times.back());
  fmt::print("longest hold of the UI thread: {} ms (goal 50)\n", stalls.longest());
  return 0;
}

}  // namespace
}  // namespace kestrune::app

int main(int argc, char** argv) {
  const kestrune::test::Sandbox sandbox;
  const QCoreApplication application(argc, argv);
  return kestrune::app::measure(application.arguments().contains("--quick") ? 1 : 5);
}
