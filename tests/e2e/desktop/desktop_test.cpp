// The running app among a desktop's services: a real X server and a private D-Bus.
#include <gtest/gtest.h>

#include <QSslConfiguration>
#include <QTcpSocket>
#include <csignal>

#include "app/l10n/app_strings.h"
#include "app/state/qt_text.h"
#include "app/window/desktop_services.h"
#include "core/wire/crypto/curve25519.h"
#include "platform/desktop/installation.h"
#include "platform/desktop/system_proxy.h"
#include "platform/files.h"
#include "tests/e2e/desktop/file_opener.h"
#include "tests/e2e/desktop/played_services.h"
#include "tests/support/http/http_server.h"
#include "tests/support/running_app/running_app.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

using namespace app;

// A file that is missing or unreadable reads as empty text, so callers can poll the result both
// for an entry appearing and for one being removed.
std::string homeFile(const std::string& name) {
  return platform::ReadFile(toPath(QDir::homePath()) / name).value_or("");
}

// The order of the members matters. The played services come first, so the bus addresses are in
// the environment before the app is built, and they outlive it as a program-wide singleton. The
// desktop services come last, so they are destroyed before the app and window they were built
// with.
class Desktop : public testing::Test {
 protected:
  void joinDesktop(const ServiceSettings& settings = {}) {
    desktop.emplace(running.app(), running.mainWindow(), settings);
  }
  void change(const std::function<void(AppSettingProps&)>& edit) { state.appSetting.update(edit); }
  // Returns at once if the state already has the wanted value, so a test must first have seen the
  // opposite value for this to prove a change.
  bool becomesConnected(bool wanted) {
    return eventually([&] { return state.isStart.peek() == wanted; });
  }

  PlayedServices& services = PlayedServices::instance();
  RunningApp running;
  AppState& state = running.state();
  std::optional<DesktopServices> desktop;
};

TEST_F(Desktop, AHotKeyTogglesTheConnection) {
  Process display({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"});
  // The display picks its own free number and writes it to standard output. The newline shows that
  // the number is complete: "99\n" becomes ":99" in DISPLAY, which has to be set before the
  // services are made.
  ASSERT_TRUE(eventually([&] { return display.Output().ends_with('\n'); })) << display.Errors();
  qputenv("DISPLAY", ':' + QByteArray::fromStdString(display.Output()).trimmed());
  constexpr int kKeyK = 0x7000e;
  state.hotKeyActions.set(
      {{HotAction::start, kKeyK, {KeyboardModifier::control, KeyboardModifier::alt}}});
  joinDesktop();

  for (const bool connected : {true, false}) {
    // The first chord lacks alt and must do nothing. If it toggled too, each round would toggle
    // twice and end where it began.
    ASSERT_OK(RunProgram({"xdotool", "key", "ctrl+k", "ctrl+alt+k"}));
    EXPECT_TRUE(becomesConnected(connected));
  }
  // The services go while their display still runs, not at the end of the test when it is gone.
  desktop.reset();
  // Asked to end, the display removes its socket from /tmp; killed, it would leave it there.
  kill(display.pid(), SIGTERM);
  EXPECT_OK(display.Wait());
}

TEST_F(Desktop, ANotificationArrivesAsPlainText) {
  joinDesktop();
  running.app().notices.showDesktopNotification("<b>a & b</b>");
  // The list is shared by the whole program, so the test looks for its own entry and not for a
  // count. The match is on the whole body, with each of <, > and & escaped.
  EXPECT_TRUE(eventually(
      [&] { return services.notifications().contains("&lt;b&gt;a &amp; b&lt;/b&gt;"); }));
}

TEST_F(Desktop, SleepDisconnectsAndNetworksDecideTheConnectionAndTheScene) {
  change([](AppSettingProps& settings) {
    settings.disconnectOnSleep = settings.onDemandEnabled = settings.sceneEnabled = true;
    settings.onDemandSsids = {"Cafe"};
    settings.scenes = {{.ssid = "Cafe", .mode = Mode::global},
                       {.ssid = "Home", .mode = Mode::direct}};
  });
  joinDesktop();
  const auto becomesMode = [&](Mode mode) {
    return eventually([&] { return state.patchDrovakConfig.peek().mode == mode; });
  };

  // Cafe is listed for on-demand use and has a global scene, so joining it connects in that mode.
  // Sleep then disconnects, and waking reconnects because the network is still Cafe. Home has a
  // scene but is not listed, so it disconnects and still switches the mode to direct.
  services.joinWifi("Cafe");
  ASSERT_TRUE(becomesConnected(true));
  EXPECT_TRUE(becomesMode(Mode::global));
  services.sleep(true);
  ASSERT_TRUE(becomesConnected(false));
  services.sleep(false);
  ASSERT_TRUE(becomesConnected(true));
  services.joinWifi("Home");
  EXPECT_TRUE(becomesConnected(false));
  EXPECT_TRUE(becomesMode(Mode::direct));
}

TEST_F(Desktop, MemoryPressureClosesTheConnections) {
  joinDesktop();
  ASSERT_OK(await(running.app().setup.updateStatus(true)));
  const EchoServer echo;
  QTcpSocket client;
  // Each attempt dials again, since the proxy's port may not accept connections yet.
  ASSERT_TRUE(eventually([&] {
    client.connectToHost(QHostAddress::LocalHost, running.mixedPort());
    return client.waitForConnected();
  }));
  client.write(qformat("CONNECT {} HTTP/1.1\r\n\r\nping", echo.addr()).toUtf8());
  // The proxy's own answer to CONNECT comes first, so "ping" at the end shows that bytes went
  // through the tunnel to the echo server and back.
  ASSERT_TRUE(eventually([&] { return client.peek(1000).endsWith("ping"); }));
  services.warnOfLowMemory();
  // The echo server is still alive here, so the close does not come from it going away.
  EXPECT_TRUE(eventually([&] { return client.state() == QTcpSocket::UnconnectedState; }));
}

TEST_F(Desktop, LoginAndLinksLeaveValidEntries) {
  const std::string autostart = ".config/autostart/kestrune.desktop";
  const std::string links = ".local/share/applications/kestrune.desktop";
  joinDesktop();
  change([](AppSettingProps& settings) { settings.autoLaunch = true; });
  for (const std::string& entry : {autostart, links}) {
    ASSERT_TRUE(eventually([&] { return !homeFile(entry).empty(); })) << entry;
    EXPECT_NE(homeFile(entry).find(QCoreApplication::applicationFilePath().toStdString()),
              std::string::npos);
    EXPECT_OK(RunProgram({"desktop-file-validate", toPath(QDir::homePath()) / entry}));
  }
  change([](AppSettingProps& settings) { settings.autoLaunch = false; });
  // Only the login entry follows the setting; nothing is asked of the links entry here.
  EXPECT_TRUE(eventually([&] { return homeFile(autostart).empty(); }));
}

TEST_F(Desktop, AnUpdateIsOfferedAndOnlyThePublishersPackageIsOpened) {
  const TestAuthority authority;
  QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
  // This replaces the list of authorities, and the default configuration stays changed for the
  // rest of the program. It has to be in place before the services make their first request.
  trust.setCaCertificates(QSslCertificate::fromData(toQByteArray(authority.pem())));
  QSslConfiguration::setDefaultConfiguration(trust);

  const auto base64 = [](const auto& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size()).toBase64();
  };
  const std::array<uint8_t, 32> key{7};
  // The signature covers the version, a newline and the package's contents, so the body "forged"
  // does not match it although the version is the same.
  const std::string signature =
      base64(crypto::Ed25519Sign(key, AsBytes("99.0\ngenuine"))).toStdString();
  const std::string versions = fmt::format(
      R"({{"apps": {{"Kestrune": {{"minimum": "0", "remind": "99", "latest": "99.0",
          "changelog": "Faster", "download": {{"{}": "/package"}}}}}}}})",
      platform::PackageKeys().first().toStdString());
  // The server's handler reads this while the test changes it, hence the atomic. Like the
  // signature and the versions, it is captured by reference and so is declared before the server.
  std::atomic<bool> tampered = true;
  const HttpServer site(
      [&](http::Exchange& exchange) {
        const std::string& target = exchange.request().target;
        (void)exchange.Respond({}, target == "/versions.json" ? versions
                                   : target == "/package.sig" ? signature
                                   : tampered                 ? "forged"
                                                              : "genuine");
      },
      authority.ServerConfig());
  FileOpener opener;
  joinDesktop({.updateBase = qformat("https://127.0.0.1:{}", site.port()),
               .signingKey = base64(crypto::Ed25519PublicKey(key))});

  WindowDriver& window = running.window();
  ASSERT_TRUE(window.sees("Faster"));
  window.screenshot("update_offer");
  window.click("alert_confirm");
  ASSERT_TRUE(window.sees(AppStrings::checkUpdateFailed()));
  window.click("alert_confirm");
  EXPECT_TRUE(opener.contents.empty());
  // The refused package was neither opened nor left behind under its published name.
  EXPECT_FALSE(QFileInfo::exists(running.app().paths.downloads + "/package"));

  // The name comes from a file that nobody signs, so it takes the place of no file of the user's.
  const QString mine = running.app().paths.downloads + "/package";
  // Written only now, because the check above needs the name to be unused.
  ASSERT_OK(platform::WriteFile(toPath(mine), "mine"));
  tampered = false;
  // The check is requested anew on each poll, until an alert with a cancel button is shown.
  ASSERT_TRUE(eventually([&] {
    emit running.app().updateCheckRequested();
    return window.has("alert_cancel");
  }));
  window.click("alert_confirm");
  ASSERT_TRUE(eventually([&] { return !opener.contents.empty(); }));
  // Exactly one file was opened, with the signed contents, while the user's file of the same name
  // kept its own.
  EXPECT_EQ(opener.contents, std::vector<std::string>{"genuine"});
  EXPECT_EQ(Must(platform::ReadFile(toPath(mine))), "mine");
}

TEST_F(Desktop, WithoutAServiceAManualCheckSaysThatItCouldNotCheck) {
  joinDesktop();
  emit running.app().updateCheckRequested();
  EXPECT_TRUE(running.window().sees(AppStrings::checkUpdateFailed()));
}

TEST(DesktopProgram, ATerminatedAppGivesTheSystemProxyBack) {
  // Called for its effect on the environment: the program started below inherits the private bus
  // addresses.
  PlayedServices::instance();
  // Uses the standard support folder, the one the real program will read, and quits before that
  // program starts.
  RunningApp(AppPaths::standard().support).quit();  // stores free ports
  Process program({ProgramPath("Kestrune"), "kestrune://connect"});
  ASSERT_TRUE(eventually([] { return platform::ReadSystemProxy()->enabled; })) << program.Errors();
  kill(program.pid(), SIGTERM);
  // A failed wait becomes -1, so it cannot pass for a clean exit. The proxy is read after the exit
  // and needs no polling.
  EXPECT_EQ(program.Wait().value_or(-1), 0);
  EXPECT_FALSE(platform::ReadSystemProxy()->enabled);
}

}  // namespace
}  // namespace kestrune::test
