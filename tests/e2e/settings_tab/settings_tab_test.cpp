// The Settings tab, through the real window and down to the real core.

#include <QElapsedTimer>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include "app/l10n/app_strings.h"
#include "app/models/subscription_dns.h"
#include "app/models/usage_events.h"
#include "app/pages/data/network_page.h"
#include "platform/network.h"
#include "tests/support/qt/proxy_fetch.h"
#include "tests/support/qt/scripted_http_server.h"
#include "tests/support/running_app/running_app.h"
#include "tests/support/servers.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::eventually;
using test::Must;
using test::ScriptedHttpServer;
using testing::ElementsAre;

// These tests change settings by clicking widgets in the real window and check the effect on the
// page, in the stored settings, or in what a fetch through the local proxy brings back. switchOn
// turns the client on with a single proxy, the scripted server, so that a fetch through the app
// gives "server" and one through a closed port "refused". openEveryPage walks the whole tree of
// pages instead. The constructor opens the Settings tab and swaps the probe of name servers for a
// connection to a local listener, which keeps the measuring off the network.
class SettingsTab : public testing::Test {
 protected:
  SettingsTab() {
    window().click("tab_tools");
    // The network page measures the machine's name servers: here by a connection to this one.
    EXPECT_TRUE(nameServer.listen(QHostAddress::LocalHost));
    // Notes the address that was asked about, but connects to `nameServer` whatever it is, and
    // answers with the milliseconds this took.
    running.app().nameServerProbe = [this](QObject* context, const QString& address) {
      probed << address;
      const Promise<int> promise;
      auto* socket = new QTcpSocket(context);
      // The connection is made after this function has returned, so the timer is shared with the
      // handler, which also holds a copy of the promise.
      const auto timer = std::make_shared<QElapsedTimer>();
      timer->start();
      QObject::connect(socket, &QTcpSocket::connected, [=] {
        // A local connection can take less than a millisecond, and the time must still be a
        // positive number.
        promise.complete(std::max<int>(1, timer->elapsed()));
        socket->deleteLater();
      });
      socket->connectToHost(QHostAddress::LocalHost, nameServer.serverPort());
      return promise.future();
    };
  }

  test::WindowDriver& window() { return running.window(); }
  const AppSettingProps& settings() { return running.state().appSetting.peek(); }

  void click(const QStringList& keys) {
    for (const QString& key : keys) window().click(key);
  }

  // With one server, which answers every request with "server".
  void switchOn() {
    // The one server plays three parts: it hands out the subscription at /sub, it is the HTTP
    // proxy named in it, and it answers what is fetched through that proxy.
    server.otherwise = ScriptedHttpServer::response("server");
    server.answers["/sub"] = ScriptedHttpServer::response(
        qformat("proxies: [{{name: one, type: http, server: 127.0.0.1, port: {}}}]", server.port())
            .toUtf8());
    Must(await(running.app().profiles.addSubscription(server.url("/sub"))));
    running.app().proxies.selectProxy(kGlobalGroup, "one");
    Must(await(running.app().setup.updateStatus(true)));
    // Waits until traffic really flows, so that a later failure comes from what the test changes.
    ASSERT_TRUE(comesToFetch("server", running.mixedPort()));
  }

  static bool comesToFetch(const QString& expected, int port) {
    return eventually([&] {
      // The pause spaces out the tries. A failed fetch also yields a word, which is how callers
      // wait for "refused".
      return await(delay(50ms)) && test::fetchThroughProxy(port, "site.example.com") == expected;
    });
  }

  // Whether a datagram sent through the SOCKS5 relay, from a new source port, comes back soon.
  bool relays(const test::UdpServer& echo) {
    QByteArray datagram = QByteArray::fromHex("000000017f000001");
    // The port goes high byte first: 5353 is 0x14e9 and becomes 14 e9.
    datagram.append(char(echo.port() >> 8)).append(char(echo.port())).append("ping");
    QUdpSocket socket;
    socket.writeDatagram(datagram, QHostAddress::LocalHost, quint16(running.mixedPort()));
    // The time is short because silence is an expected answer here. The reply names the echo
    // server as its source, just as the request named it as the target, so header and payload must
    // come back unchanged.
    return eventually([&] { return socket.hasPendingDatagrams(); }, 300ms) &&
           socket.receiveDatagram().data() == datagram;
  }

  // Every row of the main page, and the pages behind some of them.
  void openEveryPage(const QString& shotPrefix) {
    // Maps a row to the rows to open on the page behind it. visit follows it to any depth, so a
    // page that is listed under another may have an entry of its own.
    const QMap<QString, QStringList> deeper = {
        {"settings_delay_method", {"url_test_settings"}},
        {"settings_diagnostics",
         {"diagnostics_scroll_frequency", "diagnostics_vpn_log", "diagnostics_network",
          "diagnostics_routing_table", "diagnostics_system_proxy"}},
        {"settings_appearance", {"appearance_mode", "appearance_color"}},
        {"settings_about",
         {"about_url_schemes", "about_kestrune", "about_packet_tunnel", "about_toolkit"}},
        {"settings_config", {"config_update_interval"}},
        {"settings_modules", {"module_update_interval"}},
        {"settings_geolite", {"geo_update_interval"}},
        {"about_toolkit", {"component_Qt Base"}},
        {"settings_on_demand", {"on_demand_rule_0"}},
        {"on_demand_rule_0", {"on_demand_rule_action", "on_demand_rule_network"}},
        {"settings_proxy", {"proxy_sharing", "front_proxy", "proxy_type", "proxy_address"}},
        {"front_proxy", {"front_proxy_type"}},
        {"settings_tcp", {"tcp_tls", "tcp_fingerprint", "tcp_max_read_length"}},
        {"settings_subscription", {"subscription_interval", "subscription_timeout"}},
    };
    // What a page shows once it has loaded: one of these.
    const QStringList dump{"system_dump", "empty_state"};
    const QMap<QString, QStringList> loaded = {{"diagnostics_network", {"network_proxy_server"}},
                                               {"diagnostics_routing_table", dump},
                                               {"diagnostics_system_proxy", dump}};
    // Opens a row, waits for its page, takes a screenshot, goes through the rows below it and
    // returns. It calls itself, hence std::function.
    const std::function<void(const QString&)> visit = [&](const QString& key) {
      SCOPED_TRACE(key.toStdString());
      window().click(key);
      // The click has worked once the row has left the window. A failure here ends this visit
      // alone, not the walk.
      ASSERT_TRUE(window().waitUntilGone(key));
      const QStringList shows = loaded.value(key);
      // Pages without an entry in `loaded` need no wait.
      EXPECT_TRUE(shows.isEmpty() || eventually([&] {
                    return std::ranges::any_of(
                        shows, [&](const QString& shown) { return window().has(shown); });
                  }));
      window().screenshot(shotPrefix + key);
      // On a const map a missing key gives an empty list, which ends the descent.
      for (const QString& next : deeper[key]) visit(next);
      window().click("back");
      // The row must be back before the next one is clicked.
      window().find(key);
    };
    window().screenshot(shotPrefix + "settings");
    // The rows come from the window and not from `deeper`, so a new one is opened without being
    // listed. The check below is the reverse: a listed row that has gone from the page fails.
    const QStringList rows = window().keys().filter(QRegularExpression("^settings_"));
    for (const QString& key : deeper.keys().filter(QRegularExpression("^settings_")))
      ASSERT_TRUE(rows.contains(key));
    for (const QString& key : rows) visit(key);
  }

  ScriptedHttpServer server;
  test::RunningApp running;
  QTcpServer nameServer;
  QStringList probed;
};

TEST_F(SettingsTab, OpensEveryPageAndLookingChangesNothing) {
  // Both settings bring up rows that would otherwise be hidden and left out of the walk.
  running.state().appSetting.update(
      [](AppSettingProps& settings) { settings.developerMode = settings.proxyShareAuth = true; });
  const AppSettingProps before = settings();
  openEveryPage("light_");
  EXPECT_TRUE(settings() == before);
}

TEST_F(SettingsTab, MeasuresTheNameServersOnTheNetworkPage) {
  click({"settings_diagnostics", "diagnostics_network"});
  window().find("network_proxy_server");
  // A machine may have no name servers set, and then there is nothing to measure.
  const auto servers = platform::SystemNameServers();
  // A row for each probe as it ends: the passes go on while the page is open.
  EXPECT_TRUE(servers.empty() || eventually([&] {
                // Passes repeat, so two probes are reached even with a single name server. The
                // rows must equal the probes in number, one for each.
                return probed.size() >= 2 &&
                       window().keys().filter("network_dns_").size() == probed.size();
              }));
  EXPECT_TRUE(servers.empty() || window().sees("ms"));
  window().screenshot("light_network_probed");
  window().click("back");
  window().find("diagnostics_network");
}

TEST_F(SettingsTab, TheLogAddressOfTheDiagnosticsPageIsAUrlAlsoForIpv6) {
  running.state().localIp.set("fd00::2");
  click({"settings_diagnostics"});
  EXPECT_TRUE(window().sees(QString("http://[fd00::2]:%1/api/log").arg(running.mixedPort())));
}

TEST_F(SettingsTab, OpensEveryPageInTheDarkWithTheCoreDown) {
  running.state().appSetting.field(&AppSettingProps::developerMode).set(true);
  running.state().themeSetting.field(&ThemeProps::themeMode).set(AppThemeMode::dark);
  // The pages that ask the core for something have to open without it as well.
  ASSERT_OK(await(running.app().core.closeCoreService()));
  window().click("tab_tools");
  openEveryPage("dark_");
}

TEST_F(SettingsTab, MovesTheLocalProxy) {
  const int old = running.mixedPort();
  window().click("settings_proxy");
  // Goes through the dialog, as a user would, and doesn't check whether the port was taken.
  const auto enterPort = [&](const QString& text) {
    window().click("proxy_port");
    window().type("alert_field", text);
    window().click("alert_confirm");
  };
  // The nearest values on either side of the usable range, 1 to 65535.
  for (const char* unusable : {"0", "65536"}) enterPort(unusable);
  EXPECT_EQ(window().detail("proxy_port"), QString::number(old));
  // Compatibility mode puts the SOCKS port one above it, and there is none above the last.
  window().click("compatibility_mode");
  ASSERT_TRUE(window().isOn("compatibility_mode"));
  window().click("proxy_port");
  window().type("alert_field", "65535");
  window().screenshot("proxy_port_last_in_compatibility_mode");
  window().click("alert_confirm");
  EXPECT_EQ(window().detail("proxy_port"), QString::number(old));
  window().click("compatibility_mode");
  // Nor does the mode come on over the last port. With the client off: switched on, the app would
  // rightly refuse that port, or switch off, whenever another program held it, as another run of
  // this test on the same machine does.
  enterPort("65535");
  ASSERT_EQ(window().detail("proxy_port"), "65535");
  window().click("compatibility_mode");
  EXPECT_TRUE(window().sees("Proxy Port: invalid value"));
  EXPECT_FALSE(window().isOn("compatibility_mode"));
  EXPECT_FALSE(settings().compatibilityMode);
  // switchOn fetches through the current port, so the usable one has to be back first.
  enterPort(QString::number(old));

  switchOn();
  const int moved = test::FreePort();
  enterPort(QString::number(moved));
  EXPECT_TRUE(comesToFetch("server", moved));
  // The move is complete only when the old port has closed too.
  EXPECT_TRUE(comesToFetch("refused", old));

  click({"proxy_type", "local_proxy_type_none"});
  EXPECT_EQ(window().detail("proxy_type"), "None");
  EXPECT_TRUE(comesToFetch("refused", moved));
}

// The system's proxy would point at the other program.
TEST_F(SettingsTab, DoesNotSwitchOnOverAPortThatAnotherProgramHolds) {
  QTcpServer other;
  // The listener stays open to the end of the test, so the port is taken in both rounds.
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost));
  window().click("settings_proxy");
  window().click("proxy_port");
  window().type("alert_field", QString::number(other.serverPort()));
  window().click("alert_confirm");
  // With the client off nothing tries to open the port, so the setting is accepted and the refusal
  // comes on switching on.
  ASSERT_EQ(running.mixedPort(), other.serverPort());
  for (const bool compatible : {false, true}) {
    SCOPED_TRACE(compatible);
    if (compatible) window().click("compatibility_mode");
    ASSERT_EQ(settings().compatibilityMode, compatible);
    EXPECT_FALSE(await(running.app().setup.updateStatus(true)));
    EXPECT_FALSE(running.state().isStart.peek());
    ASSERT_TRUE(window().sees(QString("127.0.0.1:%1").arg(other.serverPort())));
    // In the user's language, with what to do, ahead of the system's words.
    EXPECT_TRUE(window().sees(AppStrings::localPortUnavailable()));
    // Closes the message, which would otherwise stand before the switch that the second round
    // clicks.
    window().click("alert_confirm");
  }
}

// Compatibility mode opens SOCKS a port above, where the system's proxy then sends it.
TEST_F(SettingsTab, DoesNotPointSocksAtAPortThatAnotherProgramHolds) {
  switchOn();
  QTcpServer other;
  // Taken after switchOn and before compatibility mode, while the core has no use for the port
  // above its own.
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost, running.mixedPort() + 1));
  const QString held = QString("127.0.0.1:%1").arg(other.serverPort());
  click({"settings_proxy", "compatibility_mode"});
  ASSERT_TRUE(settings().compatibilityMode);
  // The client switches itself off when it can't have the SOCKS port.
  EXPECT_TRUE(eventually([&] { return !running.state().isStart.peek(); }));
  ASSERT_TRUE(window().sees(held));
  window().click("alert_confirm");
  // Another attempt must fail too, since `other` still listens.
  EXPECT_FALSE(await(running.app().setup.updateStatus(true)));
  EXPECT_FALSE(running.state().isStart.peek());
  EXPECT_TRUE(window().sees(held));
}

// The core holds its SOCKS port until the mode's change reaches it.
TEST_F(SettingsTab, StaysOnWhenCompatibilityModeGoesOffAndOnAgain) {
  click({"settings_proxy", "compatibility_mode"});
  ASSERT_TRUE(settings().compatibilityMode);
  switchOn();
  // A real connection shows whether the port is open, whatever the app's state says. The port is
  // copied into the function once, here.
  const auto socksOpens = [port = running.mixedPort() + 1] {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(200);
  };
  ASSERT_TRUE(eventually(socksOpens));
  // Two clicks in a row: the second turn may find the old SOCKS port still held by the core, which
  // must not count as another program.
  click({"compatibility_mode", "compatibility_mode"});
  ASSERT_TRUE(settings().compatibilityMode);
  QElapsedTimer settling;
  settling.start();
  // A wrong switch-off could come late, so the client is watched after two seconds and not at
  // once.
  EXPECT_TRUE(eventually([&] { return settling.elapsed() > 2000; }));
  EXPECT_TRUE(running.state().isStart.peek());
  EXPECT_TRUE(socksOpens());
}

// In compatibility mode the port above the HTTP one is the core's own SOCKS port.
TEST_F(SettingsTab, MovesTheLocalProxyOntoItsOwnSocksPort) {
  click({"settings_proxy", "compatibility_mode"});
  ASSERT_TRUE(settings().compatibilityMode);
  switchOn();
  // With the HTTP port at P, SOCKS is at P+1. The move asks for P+1 and P+2, so the core has to
  // give up the first before it can open it anew.
  const int socks = running.mixedPort() + 1;
  window().click("proxy_port");
  window().type("alert_field", QString::number(socks));
  window().click("alert_confirm");
  EXPECT_EQ(window().detail("proxy_port"), QString::number(socks));
  EXPECT_TRUE(comesToFetch("server", socks));
  EXPECT_TRUE(running.state().isStart.peek());
}

TEST_F(SettingsTab, KeepsTheLocalProxyOffAPortThatAnotherProgramHolds) {
  switchOn();
  const int old = running.mixedPort();
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost));
  click({"settings_proxy", "proxy_port"});
  window().type("alert_field", QString::number(other.serverPort()));
  window().click("alert_confirm");
  EXPECT_TRUE(window().sees(QString("127.0.0.1:%1").arg(other.serverPort())));
  // A refused port leaves three things as they were: the setting, the state of the running proxy,
  // and the traffic.
  EXPECT_EQ(window().detail("proxy_port"), QString::number(old));
  EXPECT_EQ(running.state().proxyState.peek().port, old);
  EXPECT_TRUE(comesToFetch("server", old));

  // A port that opens while the client is on, from no port at all. The core may not have closed
  // its own yet.
  click({"proxy_type", "local_proxy_type_none", "proxy_type", "local_proxy_type_http"});
  EXPECT_TRUE(running.state().isStart.peek());
  click({"proxy_type", "local_proxy_type_none"});
  // Port 0 stands for a local proxy that is closed.
  ASSERT_EQ(running.state().proxyState.peek().port, 0);
  // Set directly in the state, as the dialog would refuse this port. The clash then appears when
  // the proxy opens.
  running.state().patchDrovakConfig.field(&PatchDrovakConfig::mixedPort).set(other.serverPort());
  click({"proxy_type", "local_proxy_type_http"});
  EXPECT_TRUE(eventually([&] { return !running.state().isStart.peek(); }));
  ASSERT_TRUE(window().has("alert_confirm"));
  EXPECT_TRUE(window().sees(QString("127.0.0.1:%1").arg(other.serverPort())));
}

// Another device is told of the ports that the local proxy opens, and of what each of them takes.
TEST_F(SettingsTab, SharesThePortsThatAnswer) {
  const int port = running.mixedPort();
  click({"settings_proxy", "proxy_sharing"});
  EXPECT_EQ(window().detail("proxy_share_port"), QString::number(port));
  EXPECT_FALSE(window().has("proxy_share_socks_port"));
  EXPECT_TRUE(window().sees("supports both SOCKS5 and HTTP"));

  // Compatibility mode splits the two protocols: HTTP stays on the port and SOCKS5 takes the next
  // one, so both are shown.
  click({"back", "compatibility_mode", "proxy_sharing"});
  EXPECT_EQ(window().detail("proxy_share_port"), QString::number(port));
  EXPECT_EQ(window().detail("proxy_share_socks_port"), QString::number(port + 1));
  EXPECT_TRUE(window().sees("SOCKS5 on the port above it"));

  // Compatibility mode is still on, but with the proxy closed there is no SOCKS port to tell of
  // either.
  click({"back", "proxy_type", "local_proxy_type_none", "proxy_sharing"});
  EXPECT_EQ(window().detail("proxy_share_port"), "None");
  EXPECT_FALSE(window().has("proxy_share_socks_port"));
}

TEST_F(SettingsTab, ShowsTheSharingPasswordBehindTheEye) {
  click({"settings_proxy", "proxy_sharing"});
  EXPECT_FALSE(window().has("proxy_share_password"));
  window().click("proxy_share_auth");
  const QString password = settings().proxySharePassword;
  const auto* field = qobject_cast<QLineEdit*>(window().find("proxy_share_password"));
  ASSERT_NE(field, nullptr);
  // displayText is what the field shows, so it differs from the password while that is masked.
  EXPECT_NE(field->displayText(), password);
  click({"proxy_share_password_reveal", "proxy_share_password"});
  // The field is clicked and a key pressed to show that the password can be read there but not
  // typed over.
  window().press(Qt::Key_X);
  EXPECT_EQ(field->displayText(), password);
}

// In a language of long words at the largest text size in the narrowest window, a row that must
// cut its title tells all of it in its tooltip, and one that holds its texts has none.
TEST_F(SettingsTab, ARowTellsTheTitleThatItCuts) {
  running.state().appSetting.field(&AppSettingProps::locale).set("ru");
  running.state().themeSetting.field(&ThemeProps::textScale).set({.enable = true, .scale = 1.4});
  window().resize(390, 700);
  click({"settings_proxy", "front_proxy"});
  // The key belongs to the switch, while the tooltip is on the row that holds it.
  const QWidget* cut = window().find("enable_front_proxy")->parentWidget();
  EXPECT_EQ(cut->toolTip(), AppStrings::enableFrontProxy());
  EXPECT_EQ(window().find("front_proxy_type")->toolTip(), QString());
  running.state().appSetting.field(&AppSettingProps::locale).set(std::nullopt);
}

TEST_F(SettingsTab, ReachesServersThroughTheUpstreamProxy) {
  // It answers with another word than `server`, so a fetch tells which way it went.
  ScriptedHttpServer upstream;
  upstream.otherwise = ScriptedHttpServer::response("upstream");
  switchOn();

  click({"settings_proxy", "front_proxy", "enable_front_proxy", "front_proxy_save"});
  EXPECT_TRUE(window().sees("Address cannot be empty"));
  window().type("front_proxy_address", " 127.0.0.1 ");
  for (const char* unusable : {"", "0", "99999"}) {
    window().type("front_proxy_port", unusable);
    window().click("front_proxy_save");
    EXPECT_TRUE(window().sees("between 1 and 65535"));
  }
  // The app's own port would send every connection round through the app again.
  for (const char* own : {"127.0.0.1", "localhost", "::1"}) {
    window().type("front_proxy_address", own);
    window().type("front_proxy_port", QString::number(running.mixedPort()));
    window().click("front_proxy_save");
    EXPECT_TRUE(window().sees("already in use")) << own;
  }
  // None of the refused attempts may have stored a part of what was typed.
  EXPECT_TRUE(settings().frontProxy == FrontProxyProps());

  window().type("front_proxy_address", " 127.0.0.1 ");
  window().type("front_proxy_port", QString::number(upstream.port()));
  window().type("front_proxy_user", " me ");
  window().type("front_proxy_password", " pw ");
  window().click("front_proxy_save");
  ASSERT_TRUE(comesToFetch("upstream", running.mixedPort()));
  // The app asks the upstream proxy for a tunnel to `server`, the proxy of the subscription: the
  // upstream comes first in the chain, not in place of it.
  const QByteArray first = upstream.requests.first();
  EXPECT_TRUE(first.startsWith("CONNECT 127.0.0.1:" + QByteArray::number(server.port())));
  // The blanks around the user name are dropped, but those of the password belong to it: " me "
  // and " pw " are sent as "me: pw ".
  EXPECT_TRUE(first.contains(QByteArray("me: pw ").toBase64()));

  // Leaving by "back" throws the change away, so the switch is turned again below and this time
  // saved.
  click({"front_proxy", "enable_front_proxy", "back"});
  EXPECT_TRUE(settings().frontProxy.enabled);
  click({"front_proxy", "enable_front_proxy", "front_proxy_save"});
  EXPECT_TRUE(comesToFetch("server", running.mixedPort()));
}

TEST_F(SettingsTab, LimitsUdpToTheAllowedPorts) {
  const test::UdpEchoServer allowed, other;
  switchOn();
  // Without a list of ports the relay takes any, so a later refusal is due to the setting.
  ASSERT_TRUE(eventually([&] { return relays(other); }));
  // Asked around the other, so that a slow machine or a reload can't pass for a refusal.
  const auto relaysOnly = [&](const test::UdpServer& open, const test::UdpServer& shut) {
    // The count shows that the datagram never reached the closed server, where a missing answer
    // alone could mean a lost reply.
    const int received = shut.received();
    return relays(open) && !relays(shut) && relays(open) && shut.received() == received;
  };

  window().click("settings_udp");
  window().type("udp_allowed_ports", QString::number(allowed.port()));
  EXPECT_TRUE(eventually([&] { return relaysOnly(allowed, other); }));
  // The same check with the parts exchanged shows that a new list replaces the old one.
  window().type("udp_allowed_ports", QString::number(other.port()));
  EXPECT_TRUE(eventually([&] { return relaysOnly(other, allowed); }));
}

// The core takes the tailnet proxy although it has no node to start, and the rest goes on.
TEST_F(SettingsTab, TakesTheTailnetSwitchWithoutANode) {
  switchOn();
  click({"settings_tailscale", "tailscale_enabled"});
  // The client is already on. Asking again has to succeed with the tailnet proxy in the
  // configuration.
  Must(await(running.app().setup.updateStatus(true)));
  EXPECT_FALSE(window().sees("proxy type: tailscale"));
  EXPECT_TRUE(comesToFetch("server", running.mixedPort()));
}

TEST_F(SettingsTab, StoresFieldsWhileTyping) {
  window().click("settings_udp");
  // The letter is dropped, which leaves 45.
  window().type("udp_timeout", "4a5");
  EXPECT_EQ(settings().udpTimeout, 45);
  // Each of these stays out of the settings, and the last usable value remains in force.
  for (const char* unusable : {"", "0", "9999999999"}) window().type("udp_timeout", unusable);
  EXPECT_EQ(settings().udpTimeout, 45);
  // The blank isn't stored, but must stay in the field for the next port to follow it.
  window().type("udp_allowed_ports", "53 ");
  EXPECT_EQ(settings().udpAllowedPorts, "53");
  window().press(Qt::Key_9);
  EXPECT_EQ(settings().udpAllowedPorts, "53 9");

  click({"back", "settings_subscription"});
  window().type("subscription_dns", " https://dns.example.com/dns-query ");
  EXPECT_EQ(settings().subscriptionDns, "https://dns.example.com/dns-query");
  // The default address is stored as an empty text.
  window().type("subscription_dns", kDefaultSubscriptionDns);
  EXPECT_EQ(settings().subscriptionDns, "");
}

TEST_F(SettingsTab, ShowsWhenSubscriptionsAreDue) {
  // The dates lie far ahead, so an update counted from them isn't due while the test runs.
  const auto at = [](int hour) { return QDateTime(QDate(2126, 12, 1), QTime(hour, 5)); };
  // Profile 3 has the latest date but no address to update from, so 9:05 of profile 1 counts. That
  // one is given in UTC and has to be shown in local time.
  running.state().profiles.set({{.id = 1, .url = server.url("/a"), .lastUpdateDate = at(9).toUTC()},
                                {.id = 2, .url = server.url("/b"), .lastUpdateDate = at(8)},
                                {.id = 3, .lastUpdateDate = at(10)}});
  QStringList reported;
  QObject reporter;
  setUsageReporter(&reporter, [&](const UsageEvent& event) { reported.append(event.action); });

  window().click("settings_subscription");
  EXPECT_EQ(window().detail("subscription_last_update"), "2126-12-01 09:05:00");
  // Zeros stand for no planned update until the background update is on. With an interval of 24
  // hours, the next one is a day after the last.
  EXPECT_EQ(window().detail("subscription_next_update"), "0000-00-00 00:00:00");
  click({"subscription_background_update", "subscription_interval", "subscription_interval_24"});
  EXPECT_EQ(window().detail("subscription_next_update"), "2126-12-02 09:05:00");
  // One event for each step, in the order of the clicks: the page, the switch, the interval.
  EXPECT_THAT(reported, ElementsAre("订阅", "开启后台更新订阅", "选择订阅更新间隔"));
}

TEST_F(SettingsTab, EditsOnDemandRules) {
  const auto addSsid = [&](const QString& text) {
    window().click("on_demand_ssid_add");
    window().type("alert_field", text);
    window().click("alert_confirm");
  };
  click({"settings_on_demand", "on_demand_add", "on_demand_rule_action", "choice_disconnect",
         "on_demand_rule_network", "choice_wifi"});
  // Stored without its blanks, which is why the plain "Home" below is a duplicate.
  addSsid(" Home ");
  addSsid("Office");
  addSsid("Home");
  EXPECT_TRUE(window().sees("already exists"));
  window().click("alert_cancel");
  window().screenshot("light_on_demand_rule_filled");
  window().rightClick("on_demand_ssid-Office");
  click({"swipe_delete", "save"});
  EXPECT_EQ(window().detail("on_demand_rule_1"), "Wi-Fi");
  // "Office" was deleted before saving, so only "Home" reaches the list of excluded networks.
  EXPECT_THAT(running.state().excludeSSIDs.peek(), ElementsAre("Home"));

  // Leaves the rule by "back" and not by "save", so it must still read "Disconnect" in the list.
  click({"on_demand_rule_1", "on_demand_rule_action", "choice_ignore", "back"});
  EXPECT_EQ(window().text("on_demand_rule_1"), "Disconnect");

  // The later rule goes first: deleting rule 0 before it would turn rule 1 into rule 0.
  for (const char* key : {"on_demand_rule_1", "on_demand_rule_0"}) {
    window().rightClick(key);
    window().click("swipe_delete");
  }
  EXPECT_EQ(window().text("on_demand_rule_0"), "Connection");
  // The excluded networks go with the rule that named them.
  EXPECT_TRUE(running.state().excludeSSIDs.peek().isEmpty());

  window().click("always_on");
  EXPECT_TRUE(eventually([&] { return running.state().isStart.peek(); }));
}

TEST_F(SettingsTab, ResetRestoresTheDefaultsAndKeepsTheProfiles) {
  switchOn();
  const int port = running.mixedPort();
  const std::optional<qint64> profile = running.state().currentProfileId.peek();
  running.state().appSetting.field(&AppSettingProps::developerMode).set(true);
  // One change to the tunnel and one elsewhere, to tell the two resets apart.
  click({"settings_tunnel", "enforce_routes", "back", "settings_haptic", "choice_disable"});

  click({"settings_reset", "reset_user_settings", "alert_cancel"});
  EXPECT_TRUE(running.state().isStart.peek());
  // The tunnel's reset switches the client off and clears the enforced routes, but leaves the
  // haptic setting alone.
  click({"reset_tunnel", "alert_confirm"});
  ASSERT_TRUE(window().sees("Success"));
  EXPECT_TRUE(comesToFetch("refused", port));
  EXPECT_FALSE(running.state().vpnSetting.peek().enforceRoutes);
  EXPECT_FALSE(settings().hapticFeedback);

  // Switched on again, so that the second reset has a running client to stop.
  Must(await(running.app().setup.updateStatus(true)));
  click({"reset_user_settings", "alert_confirm"});
  ASSERT_TRUE(window().sees("Success"));
  EXPECT_FALSE(running.state().isStart.peek());
  // The comparison is meant for what was written to disk, not for what the running app remembers.
  running.restart();
  const Config stored = running.state().config.peek();
  // Defaults, apart from what a reset keeps. The password, the secret and the window are copied
  // from the loaded state, so the comparison says nothing of their values.
  const Config expected{.currentProfileId = profile,
                        .appSettingProps = {.developerMode = true,
                                            .proxySharePassword = settings().proxySharePassword,
                                            .controllerSecret = settings().controllerSecret},
                        .windowProps = stored.windowProps};
  EXPECT_TRUE(stored == expected);
  EXPECT_EQ(running.state().profiles.peek().size(), 1);
}

}  // namespace
}  // namespace kestrune::app
