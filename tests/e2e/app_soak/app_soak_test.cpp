// The real window, over the real core, through rounds of what a user does for minutes on end: the
// switch on and off, profiles switched and their subscriptions updated, every tab and the heaviest
// pages opened and left with traffic flowing, delays tested, and a core that dies and is started
// again. At the end the app's memory, descriptors, threads and live Qt objects, and its core, must
// be back near where they were after the first round, which fills the caches that fill once. It
// runs for the KESTRUNE_SOAK_SECONDS that `./dev soak` sets, by default for two rounds.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QThreadPool>
#include <mutex>
#include <unordered_set>

#include "app/l10n/app_strings.h"
#include "app/state/qt_text.h"
#include "platform/child_process.h"
#include "platform/this_process.h"
#include "tests/support/http/http_server.h"
#include "tests/support/leak_check.h"
#include "tests/support/process.h"
#include "tests/support/running_app/running_app.h"

// Qt calls these hooks, meant for debuggers, as each QObject is made and destroyed.
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace kestrune::test {
namespace {

using app::qformat;
using Clock = std::chrono::steady_clock;

// The QObjects made from its construction on and not yet destroyed, on any thread.
class LiveObjects {
 public:
  LiveObjects() {
    EXPECT_GE(qtHookData[kVersion], 1u);
    m_previousAdd = qtHookData[kAdd];
    m_previousRemove = qtHookData[kRemove];
    s_self = this;
    qtHookData[kAdd] = reinterpret_cast<quintptr>(&added);
    qtHookData[kRemove] = reinterpret_cast<quintptr>(&removed);
  }
  ~LiveObjects() {
    qtHookData[kAdd] = m_previousAdd;
    qtHookData[kRemove] = m_previousRemove;
    s_self = nullptr;
  }

  size_t count() {
    const std::lock_guard lock(m_mutex);
    return m_live.size();
  }
  // How many of each class there are.
  std::map<std::string, int> classes() {
    const std::lock_guard lock(m_mutex);
    std::map<std::string, int> counted;
    for (QObject* object : m_live) ++counted[object->metaObject()->className()];
    return counted;
  }

 private:
  enum : size_t { kVersion = 0, kAdd = 3, kRemove = 4 };
  using Hook = void (*)(QObject*);

  static void added(QObject* object) {
    LiveObjects& self = *s_self;
    {
      const std::lock_guard lock(self.m_mutex);
      self.m_live.insert(object);
    }
    if (self.m_previousAdd != 0) reinterpret_cast<Hook>(self.m_previousAdd)(object);
  }
  static void removed(QObject* object) {
    LiveObjects& self = *s_self;
    {
      const std::lock_guard lock(self.m_mutex);
      self.m_live.erase(object);
    }
    if (self.m_previousRemove != 0) reinterpret_cast<Hook>(self.m_previousRemove)(object);
  }

  static inline LiveObjects* s_self = nullptr;
  quintptr m_previousAdd = 0;
  quintptr m_previousRemove = 0;
  std::mutex m_mutex;
  std::unordered_set<QObject*> m_live;
};

size_t ThreadCount() {
  return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// In kilobytes, from the system's view of the process.
uint64_t ResidentKilobytes(qint64 pid) {
  QFile status(qformat("/proc/{}/status", pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toULongLong();
  }
  return 0;
}

struct Figures {
  uint64_t residentKb = 0;
  uint64_t heapKb = 0;
  size_t descriptors = 0;
  size_t threads = 0;
  size_t objects = 0;
  uint64_t coreResidentKb = 0;
  size_t coreDescriptors = 0;
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << fmt::format(
             "resident {} KB, heap {} KB, {} descriptors, {} threads, {} objects; core: resident "
             "{} KB, {} descriptors",
             f.residentKb, f.heapKb, f.descriptors, f.threads, f.objects, f.coreResidentKb,
             f.coreDescriptors);
}

constexpr const char* kFirstServers[] = {"Tokyo 01", "Tokyo 02", "Osaka 01"};
constexpr const char* kSecondServers[] = {"Paris 01", "Lyon 01"};

void serveSubscriptions(http::Exchange& exchange) {
  std::string body;
  const bool second = exchange.request().target.find("second") != std::string::npos;
  for (const char* name : second ? std::span<const char* const>(kSecondServers)
                                 : std::span<const char* const>(kFirstServers)) {
    body += fmt::format("trojan://secret@127.0.0.1:9#{}\n",
                        QUrl::toPercentEncoding(name).toStdString());
  }
  EXPECT_TRUE(exchange.Respond({}, body));
}

class AppSoak : public testing::Test {
 protected:
  AppSoak() {
    Must(await(app.configs.saveConfigContent(
        "default", qformat("[Rule]\nDST-PORT,{},DIRECT\nFINAL,REJECT\n", origin.port()))));
    Must(await(
        app.profiles.addSubscription(app::toQString(provider.Url("/first")), {.label = "First"})));
    Must(await(app.profiles.addSubscription(app::toQString(provider.Url("/second")),
                                            {.label = "Second"})));
    for (const app::Profile& profile : app.state.profiles.peek()) {
      (profile.label == "First" ? first : second) = profile.id;
    }
    EXPECT_TRUE(eventually([&] { return app.state.groupsProfileId.get().has_value(); }));
  }

  QString node(qint64 profile, const char* name) { return qformat("node_{}_{}", profile, name); }

  void switchTo(bool on) {
    window.click("tab_dashboard");
    if (window.isOn("home_vpn_switch") != on) window.click("home_vpn_switch");
    // As the user sees it: the switch has settled, and the core runs.
    ASSERT_TRUE(eventually([&] {
      const QString status = window.text("home_status");
      return app.state.isStart.get() == on &&
             app.state.coreStatus.get() == app::CoreStatus::connected &&
             status != app::AppStrings::connecting() && status != app::AppStrings::disconnecting();
    })) << "the switch never settled "
        << (on ? "on" : "off");
  }

  void visit(
      const QString& key, const std::function<void()>& inside = [] {}) {
    SCOPED_TRACE(key.toStdString());
    const QString title = window.title();
    window.click(key);
    ASSERT_TRUE(window.waitUntilGone(key));
    inside();
    window.click("back");
    ASSERT_TRUE(eventually([&] { return window.title() == title; }));
  }

  // Through the core to the origin, and the data pages looked at while the traffic flows.
  void watchTraffic() {
    // Outside the app's process, as the traffic that it shows always is.
    std::vector<std::unique_ptr<Process>> downloads;
    const int wanted = origin.requests() + 3;
    // The core takes the configuration again a moment after the switch, and refuses connections
    // while it does.
    ASSERT_TRUE(eventually([&] {
      std::erase_if(downloads, [](const auto& download) { return !download->IsRunning(); });
      while (downloads.size() < 3) {
        downloads.push_back(std::make_unique<Process>(std::vector<std::string>{
            "curl", "-s", "-o", "/dev/null", "--limit-rate", "200k", "--noproxy", "", "-x",
            fmt::format("http://127.0.0.1:{}", running.mixedPort()), origin.Url()}));
      }
      return origin.requests() >= wanted && downloads.size() == 3;
    }));
    window.click("tab_requests");
    visit("data_connections", [&] { EXPECT_TRUE(window.sees("tcp://127.0.0.1")); });
    visit("data_proxy_logs");
    visit("data_dns_logs");
    visit("data_statistics");
    window.click("tab_tools");
    visit("settings_diagnostics", [&] { visit("diagnostics_vpn_log"); });
  }

  void switchProfiles() {
    for (const qint64 id : {first, second}) Must(await(app.profiles.updateProfileSubscription(id)));
    const qint64 next = app.state.groupsProfileId.get() == first ? second : first;
    window.click("tab_dashboard");
    app.state.currentProfileId.set(next);
    ASSERT_TRUE(eventually([&] { return app.state.groupsProfileId.get() == next; }));
  }

  void testDelays() {
    window.click("tab_dashboard");
    const qint64 shown = app.state.groupsProfileId.get().value_or(0);
    const char* server = shown == first ? kFirstServers[0] : kSecondServers[0];
    window.click("home_connectivity");
    EXPECT_TRUE(eventually([&] { return window.detail(node(shown, server)).endsWith("Timeout"); }));
    visit(node(shown, server) + "_info");
  }

  void editConfig() {
    window.click("tab_profiles");
    visit("config_file_info_default", [&] {
      window.find("config_view");
      visit("config_rule");
      visit("config_edit_text");
    });
  }

  void openEveryTab() {
    for (const char* tab : {"tab_profiles", "tab_requests", "tab_tools", "tab_dashboard"}) {
      window.click(tab);
    }
  }

  // The core that the app started dies, and the user switches on again.
  void killTheCore() {
    const qint64 pid = app.core.supervisor().pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(
        eventually([&] { return app.state.coreStatus.get() == app::CoreStatus::disconnected; }));
    window.click("alert_confirm");
    switchTo(true);
    EXPECT_NE(app.core.supervisor().pid(), pid);
    EXPECT_FALSE(platform::ProcessExists(static_cast<int>(pid)));
  }

  void round() {
    const std::function<void()> steps[] = {[&] { switchTo(true); },   [&] { watchTraffic(); },
                                           [&] { switchProfiles(); }, [&] { testDelays(); },
                                           [&] { editConfig(); },     [&] { openEveryTab(); },
                                           [&] { killTheCore(); },    [&] { switchTo(false); },
                                           [&] { switchProfiles(); }, [&] { openEveryTab(); }};
    for (const auto& step : steps) {
      step();
      if (HasFatalFailure()) return;
    }
  }

  Figures measure() {
    // A download that a step set off may still be under way, with a connection and a thread of
    // its own: it ends within seconds, where a leak stays. What the pages left to be deleted goes
    // next.
    (void)eventually([&] { return objects.classes().count("QHttpNetworkConnection") == 0; },
                     std::chrono::seconds(10));
    // The shared pool keeps each worker for half a minute after its last job, up to one for each
    // processor, so the busiest moment of the last round sets how many there are: let them go.
    QThreadPool::globalInstance()->waitForDone(10'000);
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
    platform::ReleaseFreeMemory();
    const qint64 core = app.core.supervisor().pid();
    return {.residentKb = platform::ResidentMemory().value_or(0) / 1024,
            .heapKb = platform::HeapStatistics().in_use / 1024,
            .descriptors = DescriptorCount(),
            .threads = ThreadCount(),
            .objects = objects.count(),
            .coreResidentKb = ResidentKilobytes(core),
            .coreDescriptors = core > 0 ? DescriptorCount(static_cast<int>(core)) : 0};
  }

  LiveObjects objects;
  // Sends for as long as it is read.
  HttpServer origin{[](http::Exchange& exchange) {
    if (!exchange.WriteResponse({})) return;
    const Bytes chunk(16 * 1024, 'x');
    while (exchange.Write(chunk)) {
    }
  }};
  HttpServer provider{serveSubscriptions};
  RunningApp running;
  app::App& app = running.app();
  WindowDriver& window = running.window();
  qint64 first = 0;
  qint64 second = 0;
};

TEST_F(AppSoak, WhatUsersDoForMinutesLeavesTheAppAsItWas) {
  const char* asked = std::getenv("KESTRUNE_SOAK_SECONDS");
  const std::chrono::seconds length(asked != nullptr ? std::atoi(asked) : 0);
  const Clock::time_point begun = Clock::now();
  const auto seconds = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count();
  };
  std::cout << "start: " << measure() << "\n";
  round();
  if (HasFatalFailure()) return;
  const Figures settled = measure();
  const std::map<std::string, int> settledClasses = objects.classes();
  std::cout << "after the first round, at " << seconds() << " s: " << settled << "\n";
  int rounds = 1;
  do {
    round();
    if (HasFatalFailure()) return;
    ++rounds;
  } while (Clock::now() - begun < length);
  const Figures end = measure();
  std::cout << "end, after " << rounds << " rounds in " << seconds() << " s: " << end << "\n";

  // Over ten minutes the heap grows by under a megabyte as the list of past connections fills to
  // its cap, and a thread pool may start a few more workers, each with a descriptor of its own: a
  // leak in every round goes far past these.
  constexpr uint64_t kMegabyte = 1024;
  EXPECT_LE(end.heapKb, settled.heapKb + std::max(4 * kMegabyte, settled.heapKb / 2));
  // A sanitizer holds freed blocks back for a while, so there only the heap's figure counts.
  if (!platform::IsMemoryChecked()) {
    EXPECT_LE(end.residentKb, settled.residentKb + 16 * kMegabyte);
    EXPECT_LE(end.coreResidentKb, settled.coreResidentKb + 16 * kMegabyte);
  }
  EXPECT_LE(end.descriptors, settled.descriptors + 8);
  EXPECT_LE(end.threads, settled.threads + 8);
  // Each new worker is a thread object and its event dispatcher.
  const size_t newThreads = end.threads > settled.threads ? end.threads - settled.threads : 0;
  EXPECT_LE(end.objects, settled.objects + 8 + 2 * newThreads);
  EXPECT_LE(end.coreDescriptors, settled.coreDescriptors + 4);
  for (const auto& [name, count] : objects.classes()) {
    const int before = settledClasses.contains(name) ? settledClasses.at(name) : 0;
    if (count > before)
      std::cout << "  more of " << name << ": " << before << " -> " << count << "\n";
  }
}

}  // namespace
}  // namespace kestrune::test
