// A new user's first minutes, through the real window, the real core and a real Shadowsocks server.
#include <gtest/gtest.h>

#include <QTcpServer>

#include "app/shell/single_instance.h"
#include "app/state/qt_text.h"
#include "app/window/tray.h"
#include "platform/desktop/system_proxy.h"
#include "tests/support/http/http_server.h"
#include "tests/support/process.h"
#include "tests/support/running_app/running_app.h"

namespace kestrune::test {
namespace {

using app::qformat;

class ShadowsocksServer {
 public:
  ShadowsocksServer() { EXPECT_TRUE(WaitForPort(m_port)); }

  std::string link(std::string_view name) const {
    return fmt::format("ss://{}@127.0.0.1:{}#{}\n",
                       QByteArray("aes-128-gcm:secret").toBase64().toStdString(), m_port, name);
  }
  bool hasCarriedTo(uint16_t port) const {
    return (m_process.Output() + m_process.Errors())
               .find(fmt::format("connect to 127.0.0.1:{}", port)) != std::string::npos;
  }

 private:
  uint16_t m_port = FreePort();
  Process m_process{{"ss-server", "-v", "-s", "127.0.0.1", "-p", std::to_string(m_port), "-k",
                     "secret", "-m", "aes-128-gcm"}};
};

class FirstUse : public testing::Test {
 protected:
  // The window goes on running meanwhile.
  std::string fetchThrough(int port) {
    Process curl({"curl", "-s", "-m", "20", "--noproxy", "", "-x",
                  fmt::format("http://127.0.0.1:{}", port), site.Url()});
    EXPECT_TRUE(eventually([&] { return !curl.IsRunning(); }));
    return curl.Output();
  }

  static void startProgram(const std::string& link) {
    Process second({ProgramPath("Kestrune"), link});
    EXPECT_TRUE(eventually([&] { return !second.IsRunning(); }));
    EXPECT_EQ(second.Wait().value_or(-1), 0);
  }

  static QString nodeKey(RunningApp& running, const char* name) {
    return qformat("node_{}_{}", running.state().profiles->value(0).id, name);
  }

  ShadowsocksServer first;
  ShadowsocksServer second;
  HttpServer site{"hello"};
  HttpServer provider{
      QByteArray::fromStdString(first.link("Tokyo") + second.link("Paris") +
                                fmt::format("trojan://x@127.0.0.1:{}#Dead\n", FreePort()))
          .toBase64()
          .toStdString()};
};

TEST_F(FirstUse, AddPickSwitchOnFetchAndFindItAllAgain) {
  RunningApp running;
  WindowDriver& window = running.window();
  window.click("home_add_server");
  window.type("field_url", app::toQString(provider.Url()));
  window.type("field_remarks", "Mine");
  window.click("save");
  ASSERT_TRUE(window.sees("Added"));
  const QString paris = nodeKey(running, "Paris");
  EXPECT_EQ(window.detail(paris), "SS / UDP");

  window.click("home_connectivity");
  EXPECT_TRUE(eventually([&] { return window.detail(paris).endsWith("ms"); }));
  EXPECT_TRUE(
      eventually([&] { return window.detail(nodeKey(running, "Dead")).endsWith("Timeout"); }));

  window.click(paris);
  window.click("home_routing");
  window.click("routing_global");
  window.click("back");
  window.click("home_vpn_switch");
  ASSERT_TRUE(eventually([&] { return window.text("home_status") == "Paris"; }));
  // The choice and the mode reach the core a moment after they were made.
  ASSERT_TRUE(eventually([&] {
    return fetchThrough(running.mixedPort()) == "hello" && second.hasCarriedTo(site.port());
  }));
  EXPECT_TRUE(eventually([] { return platform::ReadSystemProxy()->enabled; }));

  window.click("home_vpn_switch");
  EXPECT_TRUE(window.sees("Not Connected"));
  EXPECT_EQ(fetchThrough(running.mixedPort()), "");
  EXPECT_TRUE(eventually([] { return !platform::ReadSystemProxy()->enabled; }));

  window.resize(600, 640);
  running.restart();
  EXPECT_EQ(running.mainWindow().size(), QSize(600, 640));
  EXPECT_TRUE(running.window().sees("Mine"));
  EXPECT_EQ(running.window().detail("home_routing"), "Proxy");
  running.window().click("home_vpn_switch");
  ASSERT_TRUE(eventually([&] { return running.window().text("home_status") == "Paris"; }));
  const HttpServer other("again");
  EXPECT_EQ(RunProgram({"curl", "-s", "-m", "20", "--noproxy", "", "-x",
                        fmt::format("socks5://127.0.0.1:{}", running.mixedPort()), other.Url()})
                .value_or(""),
            "again");
  EXPECT_TRUE(second.hasCarriedTo(other.port()));
  EXPECT_FALSE(first.hasCarriedTo(other.port()));

  // Without a tray to hide in, closing quits.
  ASSERT_TRUE(eventually([] { return platform::ReadSystemProxy()->enabled; }));
  running.mainWindow().close();
  EXPECT_TRUE(eventually([] { return !platform::ReadSystemProxy()->enabled; }));
}

TEST_F(FirstUse, AStartThatFailsLeavesTheSwitchOffAndSaysWhy) {
  RunningApp running;
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, running.mixedPort()));
  running.window().click("home_vpn_switch");
  running.window().click("alert_confirm");  // there are no servers yet
  EXPECT_TRUE(running.window().sees(QString::number(running.mixedPort())));
  running.window().click("alert_confirm");
  EXPECT_TRUE(running.window().sees("Not Connected"));
  EXPECT_FALSE(running.window().isOn("home_vpn_switch"));
}

// The standard folder of the app's data, for this process and the programs that it starts, is a new
// empty one until the end of the scope, so that the app's own program started beside the app finds
// it there and nothing of an earlier run.
class OwnDataFolder {
 public:
  OwnDataFolder() { qputenv("XDG_DATA_HOME", QByteArray::fromStdString(m_home.path().string())); }
  ~OwnDataFolder() { qunsetenv("XDG_DATA_HOME"); }
  OwnDataFolder(const OwnDataFolder&) = delete;
  OwnDataFolder& operator=(const OwnDataFolder&) = delete;

 private:
  TempDir m_home;
};

TEST_F(FirstUse, LinksDriveTheAppWhetherOrNotItIsRunning) {
  const OwnDataFolder data;
  RunningApp running(app::AppPaths::standard().support);
  const int port = running.mixedPort();
  startProgram("kestrune://add/" + provider.Url());
  running.window().click("alert_cancel");
  EXPECT_EQ(provider.requests(), 0);
  startProgram("kestrune://add/" + provider.Url());
  running.window().click("alert_confirm");
  ASSERT_TRUE(running.window().sees("Tokyo"));
  startProgram("kestrune://route/proxy");
  startProgram("kestrune://connect");
  EXPECT_TRUE(
      eventually([&] { return fetchThrough(port) == "hello" && first.hasCarriedTo(site.port()); }));
  running.quit();

  ASSERT_EQ(fetchThrough(port), "");
  const Process cold({ProgramPath("Kestrune"), "kestrune://connect"});
  EXPECT_TRUE(eventually([&] { return fetchThrough(port) == "hello"; })) << cold.Output();
}

TEST_F(FirstUse, TheTrayMenuMirrorsAndChangesTheState) {
  RunningApp running;
  ASSERT_TRUE(await(running.app().profiles.addSubscription(app::toQString(provider.Url()))));
  const auto entry = [](QMenu* menu, const QString& label) {
    QAction* found = nullptr;
    EXPECT_TRUE(eventually([&] {
      for (QAction* action : menu->actions()) found = action->text() == label ? action : found;
      return found != nullptr;
    })) << label.toStdString();
    if (found == nullptr) throw std::runtime_error("no such entry");
    if (found->menu() != nullptr) emit found->menu()->aboutToShow();
    return found;
  };
  QMenu* menu = &running.mainWindow().tray().menu();
  entry(entry(menu, "Global Routing: Config")->menu(), "Proxy")->trigger();
  entry(menu, "Global Routing: Proxy");
  entry(entry(menu, "Server: Tokyo")->menu(), "Paris")->trigger();
  entry(menu, "Not Connected")->trigger();
  EXPECT_TRUE(entry(menu, "Connected: Paris")->isChecked());

  running.mainWindow().tray().setForcedUpdatePending();
  EXPECT_FALSE(entry(menu, "New Version")->isEnabled());
  EXPECT_EQ(menu->actions().size(), 3);
}

// A server's name is a stranger's text, which the menu laid out whole each time it opened: one of
// 890 000 characters held the desktop up for most of a second.
TEST_F(FirstUse, TheTrayMenuShowsTheStartOfALongServerName) {
  const std::string name(200'000, 'N');
  const HttpServer longNames{
      QByteArray::fromStdString(first.link(name) + second.link("Paris")).toBase64().toStdString()};
  RunningApp running;
  ASSERT_TRUE(await(running.app().profiles.addSubscription(app::toQString(longNames.Url()))));
  ASSERT_TRUE(await(running.app().setup.updateStatus(true)));
  running.app().setup.changeMode(app::Mode::global);
  QMenu& menu = running.mainWindow().tray().menu();
  const std::function<QStringList(QMenu*)> texts = [&](QMenu* of) {
    emit of->aboutToShow();
    QStringList all{of->title()};
    for (QAction* action : of->actions()) {
      all += action->menu() != nullptr ? texts(action->menu()) : QStringList{action->text()};
    }
    return all;
  };
  ASSERT_TRUE(eventually([&] {
    const QString all = texts(&menu).join('\n');
    return all.contains("Global Routing: Proxy") && all.contains("Connected: NNNN");
  }));
  for (const QString& text : texts(&menu))
    EXPECT_LT(text.size(), 200) << text.left(40).toStdString();

  // The whole name still picks its server.
  const auto serverEntry = [&](const QString& start) {
    QAction* found = nullptr;
    for (QAction* action : menu.actions()) {
      if (action->menu() == nullptr) continue;
      for (QAction* node : action->menu()->actions()) {
        if (node->text().startsWith(start)) found = node;
      }
    }
    return found;
  };
  ASSERT_NE(serverEntry("Paris"), nullptr);
  serverEntry("Paris")->trigger();
  ASSERT_TRUE(eventually([&] { return texts(&menu).contains("Connected: Paris"); }));
  QAction* longest = serverEntry("NNNN");
  ASSERT_NE(longest, nullptr);
  longest->trigger();
  EXPECT_TRUE(eventually(
      [&] { return running.state().proxyName(app::kGlobalGroup) == app::toQString(name); }));
}

// Hiding the window to the tray, as Ctrl+W does, comes once what was changed is saved, where the
// save that follows a change comes only a moment later, which a hidden app may not live to see.
TEST(ClosingTheWindow, HidesItOnceWhatChangedIsSaved) {
  RunningApp running;
  running.state().themeSetting.field(&app::ThemeProps::themeMode).set(app::AppThemeMode::dark);
  running.mainWindow().handleCloseRequest(false);
  ASSERT_TRUE(eventually([&] { return running.mainWindow().isMinimized(); }));
  const Result<app::Config> stored = await(running.app().settings.loadConfig());
  ASSERT_OK(stored);
  EXPECT_EQ(stored->themeProps.themeMode, app::AppThemeMode::dark);
}

// Where the command that opens a link is "program" "%1", a link whose writer closed the quotes
// around it arrives as several arguments, which must reach the running app as links and never
// become options of the toolkit, one of which loads its plugins from any folder or share.
TEST(StartUp, ALinksTextIsNeverTakenForAnOption) {
  app::SingleInstance first(app::AppPaths::standard());
  ASSERT_OK(first.acquire());
  QStringList received;
  QObject::connect(&first, &app::SingleInstance::secondStart,
                   [&](const QStringList& given) { received = given; });
  const std::vector<std::string> arguments = {"kestrune://toggle\"", "-platform", "none"};
  Process second({ProgramPath("Kestrune"), arguments[0], arguments[1], arguments[2]});
  EXPECT_TRUE(eventually([&] { return !second.IsRunning(); }));
  EXPECT_EQ(second.Wait().value_or(-1), 0) << second.Errors();
  // What the second start handed over may still be on its way.
  EXPECT_TRUE(eventually([&] { return !received.isEmpty(); }));
  EXPECT_EQ(received, (QStringList{"kestrune://toggle\"", "-platform", "none"}));
}

TEST(StartUp, AFailureIsShown) {
  const TempDir folder;
  folder.Write("database.sqlite/in the way", "");
  int exitCode = -1;
  app::Launcher launcher({.support = app::fromPath(folder.path())},
                         [&](int code) { exitCode = code; });
  ASSERT_FALSE(await(launcher.launch({})));
  WindowDriver window(*app::Stage::current());
  EXPECT_EQ(window.title(), "Init Failed");
  window.screenshot("startup_failure");
  app::Stage::current()->close();
  EXPECT_EQ(exitCode, 1);
}

// A crash left the desktop pointing at the core, and the next start fails.
TEST(StartUp, AFailureStillClearsTheSystemProxyThatACrashLeft) {
  const TempDir folder;
  folder.Write("database.sqlite/in the way", "");
  folder.Write("system_proxy_port", "7890 ");
  ASSERT_OK(platform::SetSystemProxy(7890, 7890, {}));
  app::Launcher launcher({.support = app::fromPath(folder.path())}, [](int) {});
  ASSERT_FALSE(await(launcher.launch({})));
  EXPECT_TRUE(eventually([] { return !platform::ReadSystemProxy()->enabled; }));
  app::Stage::current()->close();
  ASSERT_OK(platform::ClearSystemProxy());
}

}  // namespace
}  // namespace kestrune::test
