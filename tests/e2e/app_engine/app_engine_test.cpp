// From a subscription URL to traffic, with the real core and no window.

#include <QFile>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include "app/core_link/connections_poller.h"
#include "app/core_link/setup_actions.h"
#include "app/l10n/app_strings.h"
#include "base/text.h"
#include "base/yaml.h"
#include "platform/files.h"
#include "tests/support/core/core_process.h"
#include "tests/support/headless_app/headless_app.h"
#include "tests/support/port_claim.h"
#include "tests/support/process.h"
#include "tests/support/protocols/hysteria_v1_server.h"
#include "tests/support/qt/child_run.h"
#include "tests/support/qt/proxy_fetch.h"
#include "tests/support/qt/scripted_http_server.h"
#include "tests/support/servers.h"

namespace kestrune::app {
namespace {

using test::await;
using test::eventually;
using test::Must;
using test::ScriptedHttpServer;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr char kFarSite[] = "site.example.com";

bool isRunning(qint64 pid) {
  const Result<std::string> status = platform::ReadFile(fmt::format("/proc/{}/stat", pid));
  return status && status->find(") Z") == std::string::npos;
}

// Whether the local proxy's port takes a connection, each time that the system's proxy is to point
// at it.
class PortWherePointed {
 public:
  explicit PortWherePointed(const AppState& state) {
    state.proxyState.listen(&m_watcher, [this](const ProxyState& wanted) {
      if (!wanted.isStart) return;
      QTcpSocket socket;
      socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(wanted.port));
      opened << socket.waitForConnected(1000);
    });
  }
  QList<bool> opened;

 private:
  QObject m_watcher;
};

class AppEngine : public testing::Test {
 protected:
  AppEngine() {
    // Each server answers with its own name, so a fetch tells which way it went.
    alpha.otherwise = ScriptedHttpServer::response("alpha");
    beta.otherwise = ScriptedHttpServer::response("beta");
    site.otherwise = ScriptedHttpServer::response("direct");
    serve(yamlProfile());
  }

  QByteArray yamlProfile(std::string_view more = {}) const {
    return toQByteArray(fmt::format(R"(proxies:
  - {{name: alpha, type: http, server: 127.0.0.1, port: {}}}
  - {{name: beta, type: http, server: 127.0.0.1, port: {}}}
{})",
                                    alpha.port(), beta.port(), more));
  }

  void serve(const QByteArray& body) { site.answers["/sub"] = ScriptedHttpServer::response(body); }

  std::unique_ptr<QTcpSocket> request(const QString& host) {
    return test::requestThroughProxy(app.mixedPort(), host);
  }

  // The body that comes through the mixed port, or "refused".
  QString fetch(const QString& host = kFarSite) {
    return test::fetchThroughProxy(app.mixedPort(), host);
  }

  bool comesToFetch(const QString& expected, const QString& host = kFarSite) {
    return eventually(
        [&] { return await(delay(std::chrono::milliseconds(50))) && fetch(host) == expected; });
  }

  void importAndSwitchOn() {
    Must(await(app->profiles.addSubscription(site.url("/sub"))));
    app->proxies.selectProxy(kGlobalGroup, "alpha");
    Must(await(app->setup.updateStatus(true)));
    ASSERT_TRUE(comesToFetch("alpha"));
  }

  ScriptedHttpServer alpha, beta, site;
  test::HeadlessApp app;
};

TEST_F(AppEngine, CarriesTrafficByTheChosenServerAndMode) {
  app->state.appSetting.update(
      [](AppSettingProps& settings) { settings.proxyLogEnabled = settings.openLogs = true; });
  app->state.patchDrovakConfig.field(&PatchDrovakConfig::logLevel).set(LogLevel::info);
  importAndSwitchOn();

  const QString nearSite = qformat("127.0.0.1:{}", site.port());
  EXPECT_EQ(fetch(nearSite), "direct");
  app->proxies.selectProxy(kGlobalGroup, "beta");
  EXPECT_TRUE(comesToFetch("beta"));
  app->setup.changeMode(Mode::global);
  EXPECT_TRUE(comesToFetch("beta", nearSite));
  app->setup.changeMode(Mode::direct);
  EXPECT_TRUE(comesToFetch("direct", nearSite));

  const AppState& state = app->state;
  const auto mentionsSite = [](const Log& line) { return line.payload.contains(kFarSite); };
  EXPECT_TRUE(eventually([&] { return state.totalTraffic->down > 0; }));
  EXPECT_TRUE(eventually([&] { return std::ranges::any_of(state.logs->items(), mentionsSite); }));
  EXPECT_TRUE(eventually([&] {
    return app->statistics.statistics()->proxyCount > 0 &&
           app->statistics.statistics()->directCount > 0;
  }));
  EXPECT_EQ(state.requests->items().value(0).metadata.host, kFarSite);
  EXPECT_EQ(
      Must(await(app->proxyLog.readRequestLog(*app->proxyLog.currentFile().get()))).value(0).host,
      kFarSite);

  site.otherwise.clear();  // so the next connection stays open
  const auto open = request(nearSite);
  ConnectionsPoller poller(state, app->core);
  poller.setEnabled(true);
  EXPECT_TRUE(eventually([&] {
    const SharedConnections& listed = poller.connections().get();
    return listed && !listed->isEmpty();
  }));

  Must(await(app->setup.updateStatus(false)));
  EXPECT_EQ(fetch(), "refused");
  EXPECT_EQ(state.totalTraffic.get(), Traffic());
  EXPECT_THAT(app.failures, IsEmpty());
}

TEST_F(AppEngine, ImportsALinkListAndFindsAllAgainAfterARestart) {
  serve(qformat("http://127.0.0.1:{}#alpha\nhttp://127.0.0.1:{}#beta\n", alpha.port(), beta.port())
            .toUtf8()
            .toBase64());
  importAndSwitchOn();
  Must(await(app->proxies.testDelaysInBatches({"beta", "nobody"})));
  EXPECT_EQ(app->state.delay("nobody"), kDelayFailed);
  EXPECT_NE(app->state.delay("beta").value_or(kDelayTesting), kDelayTesting);

  // Neither has reached the disk or the core yet.
  app->proxies.selectProxy(kGlobalGroup, "beta");
  app->state.appSetting.field(&AppSettingProps::alwaysOn).set(true);
  app.restart();
  EXPECT_TRUE(app->state.isStart.get());
  EXPECT_EQ(fetch(), "beta");
}

TEST_F(AppEngine, ASubscriptionOfQuicProxiesBesideOlderOnesCarriesAndTestsEach) {
  // Hysteria 2, TUIC and ShadowQUIC servers in cores of their own, and one of Hysteria's first
  // version, all reaching out.
  const test::TestAuthority authority;
  const test::TestCertificate issued = authority.Issue({"localhost"});
  const uint16_t hy2_port = test::FreePort();
  const test::RunningCore hy2_server(fmt::format(
      "rules: ['MATCH,DIRECT']\nlisteners: [{{name: in, type: hysteria2, listen: 127.0.0.1, "
      "port: {}, users: {{u: secret}}, certificate: {}, private-key: {}}}]",
      hy2_port, Quote(issued.certificate), Quote(issued.private_key)));
  const test::HysteriaV1Server hy1_server({.auth = ToBytes("pw"), .relay = true});
  const uint16_t tuic_port = test::FreePort();
  const char* const tuic_user = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const test::RunningCore tuic_server(
      fmt::format("rules: ['MATCH,DIRECT']\nlisteners: [{{name: in, type: tuic, listen: 127.0.0.1, "
                  "port: {}, users: {{{}: secret}}, certificate: {}, private-key: {}}}]",
                  tuic_port, tuic_user, Quote(issued.certificate), Quote(issued.private_key)));
  const uint16_t squic_port = test::FreePort();
  const test::RunningCore squic_server(fmt::format(
      "rules: ['MATCH,DIRECT']\nlisteners: [{{name: in, type: shadowquic, listen: 127.0.0.1, "
      "port: {}, jls-upstream: {{addr: '127.0.0.1:9'}}, "
      "users: [{{username: alice, password: secret}}]}}]",
      squic_port));
  serve(qformat(
            "proxies:\n"
            "- {{name: alpha, type: http, server: 127.0.0.1, port: {}}}\n"
            "- {{name: hy2, type: hysteria2, server: 127.0.0.1, port: {}, password: secret, "
            "sni: localhost, skip-cert-verify: true}}\n"
            "- {{name: hy1, type: hysteria, server: 127.0.0.1, port: {}, auth-str: pw, up: 10, "
            "down: 20, sni: localhost, skip-cert-verify: true}}\n"
            "- {{name: tuic, type: tuic, server: 127.0.0.1, port: {}, uuid: {}, password: secret, "
            "sni: localhost, alpn: [h3], skip-cert-verify: true, congestion-controller: cubic}}\n"
            "- {{name: squic, type: shadowquic, server: 127.0.0.1, port: {}, username: alice, "
            "password: secret, sni: localhost}}\n",
            alpha.port(), hy2_port, hy1_server.port(), tuic_port, tuic_user, squic_port)
            .toUtf8());
  app->state.appSetting.field(&AppSettingProps::testUrl).set(site.url("/"));
  importAndSwitchOn();

  app->setup.changeMode(Mode::global);
  const QString nearSite = qformat("127.0.0.1:{}", site.port());
  for (const char* name : {"hy2", "hy1", "tuic", "squic"}) {
    app->proxies.selectProxy(kGlobalGroup, name);
    EXPECT_TRUE(comesToFetch("direct", nearSite)) << name;
  }
  Must(await(app->proxies.testDelaysInBatches({"hy2", "hy1", "tuic", "squic"})));
  for (const char* name : {"hy2", "hy1", "tuic", "squic"}) {
    const auto delay = app->state.delay(name);
    EXPECT_TRUE(delay && *delay != kDelayFailed && *delay != kDelayTesting) << name;
  }
  EXPECT_THAT(app.failures, IsEmpty());
}

TEST_F(AppEngine, QuickChoicesInTwoGroupsBothArrive) {
  serve(yamlProfile(R"(proxy-groups:
  - {name: one, type: select, proxies: [alpha, beta]}
  - {name: two, type: select, proxies: [alpha, beta]}
)"));
  Must(await(app->profiles.addSubscription(site.url("/sub"))));
  const auto inUse = [&](const char* name) {
    const Group* group = findGroup(app->state.groups.get(), name);
    return group != nullptr ? group->now : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return inUse("two") == "alpha"; }));
  app->proxies.changeProxyDebounced("one", "beta");
  app->proxies.changeProxyDebounced("two", "beta");
  EXPECT_TRUE(eventually([&] { return inUse("one") == "beta" && inUse("two") == "beta"; }));
}

// A set-up whose profile the user has left, by a switch to another or by deleting it, is nobody's:
// the profile that follows must not wait for the override script of the other, which may loop for
// all of its time, nor hear of its end.
TEST_F(AppEngine, LeavingAProfileWhoseScriptLoopsTakesEffectAtOnce) {
  importAndSwitchOn();
  const QByteArray onlyBeta = toQByteArray(fmt::format(
      "proxies: [{{name: beta, type: http, server: 127.0.0.1, port: {}}}]", beta.port()));
  site.answers["/beta"] = site.answers["/looping"] = ScriptedHttpServer::response(onlyBeta);
  Must(await(app->profiles.addSubscription(site.url("/beta"))));
  Must(await(app->profiles.addSubscription(site.url("/looping"))));
  const auto idOf = [&](const char* path) {
    return std::ranges::find(app->state.profiles.get(), site.url(path), &Profile::url)->id;
  };
  Must(platform::WriteFile(toPath(app->paths.scriptFilePath(7)), "function main(c) { for (;;); }"));
  Must(await(app->database.importAll(
      {.scripts = {{.id = 7, .lastUpdateTime = QDateTime::currentDateTime()}}})));
  Must(await(app->profileList.updateProfile(idOf("/looping"), [](Profile& profile) {
    profile.overwriteType = OverwriteType::script;
    profile.scriptId = 7;
  })));

  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "switched from");
    app->state.currentProfileId.set(idOf("/sub"));
    ASSERT_TRUE(comesToFetch("alpha"));
    const qint64 looping = idOf("/looping");
    app->state.currentProfileId.set(looping);
    Must(await(delay(std::chrono::milliseconds(500))));
    const auto left = std::chrono::steady_clock::now();
    if (deleted) {
      // The first of the profiles left, beta's, becomes the current one.
      Must(await(app->profiles.deleteProfile(looping)));
    } else {
      app->state.currentProfileId.set(idOf("/beta"));
    }
    EXPECT_TRUE(comesToFetch("beta"));
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(3));
  }
  EXPECT_THAT(app.failures, IsEmpty());
}

TEST_F(AppEngine, RecoversFromAKilledCore) {
  importAndSwitchOn();
  const qint64 pid = app->core.supervisor().pid();
  ASSERT_GT(pid, 0);
  Must(test::RunProgram({"sh", "-c", fmt::format("kill -9 {}", pid)}));
  ASSERT_TRUE(eventually([&] { return app->state.coreStatus.get() == CoreStatus::disconnected; }));
  EXPECT_FALSE(app->state.proxyState->isStart);
  EXPECT_THAT(app.failures, ElementsAre(AppStrings::coreStoppedTip()));

  Must(await(app->setup.updateStatus(true)));
  EXPECT_EQ(fetch(), "alpha");
}

TEST_F(AppEngine, ARefusedConfigurationSwitchesOffAndTheWayBackIsOpen) {
  importAndSwitchOn();
  const QString good = Must(await(app->configs.readConfigText(kDefaultConfigId)));
  Must(await(
      app->configs.saveConfigContent(kDefaultConfigId, "[Rule]\nIP-CIDR,300.0.0.0/8,DIRECT\n")));
  ASSERT_TRUE(eventually([&] { return !app->state.isStart.get(); }));
  EXPECT_TRUE(app.failures.value(0).contains("300.0.0.0")) << app.failures.value(0).toStdString();
  EXPECT_FALSE(await(app->setup.updateStatus(true)));
  EXPECT_FALSE(app->state.isStart.get());

  Must(await(app->configs.saveConfigContent(kDefaultConfigId, good)));
  Must(await(app->setup.updateStatus(true)));
  EXPECT_EQ(fetch(), "alpha");
}

TEST_F(AppEngine, ABadSubscriptionLeavesTheWorkingProfileAsItWas) {
  importAndSwitchOn();
  const Profile profile = *app->state.currentProfile.get();
  const auto path = toPath(app->paths.profileFilePath(profile.id));
  const std::string content = Must(platform::ReadFile(path));

  QByteArray aliasBomb = "a0: &a0 [x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 20; ++i)
    aliasBomb += qformat("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1).toUtf8();
  const auto response = &ScriptedHttpServer::response;
  const std::pair<const char*, QByteArray> answers[] = {
      {"server error", response(yamlProfile(), 500, "")},
      {"empty", response("", 200, "")},
      {"a web page", response("<html>Please log in</html>", 200, "")},
      {"no servers", response("proxies: []", 200, "")},
      {"cut short", response(yamlProfile("# and more"), 200, "").chopped(5)},
      {"not HTTP", "\x16\x03\x01 nonsense\r\n\r\n"},
      {"redirect to a file",
       response("", 302, "Location: file://" + fromPath(path).toUtf8() + "\r\n")},
      {"redirect loop", response("", 302, "Location: /sub\r\n")},
      {"deep nesting", response("proxies: " + QByteArray(100000, '['), 200, "")},
      {"alias bomb", response(aliasBomb + "proxies: *a19\n", 200, "")},
  };
  for (const auto& [fault, answer] : answers) {
    SCOPED_TRACE(fault);
    site.answers["/sub"] = answer;
    const Status status = await(app->profiles.updateProfileSubscription(profile.id));
    ASSERT_FALSE(status);
    EXPECT_LT(status.error().text().size(), 200) << status.error().text();
    EXPECT_EQ(Must(platform::ReadFile(path)), content);
    EXPECT_EQ(app->state.currentProfile.get(), profile);
  }
  EXPECT_TRUE(comesToFetch("alpha"));
}

TEST_F(AppEngine, TheLocalProxyTypeDecidesWhichPortsAreOpen) {
  importAndSwitchOn();
  app->state.appSetting.field(&AppSettingProps::localProxyType).set(LocalProxyType::none);
  ASSERT_TRUE(comesToFetch("refused"));
  // A live update must not open the port again.
  const int updates = app->state.checkIpNum.get();
  app->setup.changeMode(Mode::global);
  ASSERT_TRUE(eventually([&] { return app->state.checkIpNum.get() > updates; }));
  EXPECT_EQ(fetch(), "refused");
}

TEST_F(AppEngine, WithoutAProfileTheSwitchStillOpensItsPort) {
  Must(await(app->setup.updateStatus(true)));
  EXPECT_EQ(fetch(qformat("127.0.0.1:{}", site.port())), "direct");
}

// The system's proxy points at the local proxy's port: another program that takes it after the
// app's own look, before the core opens it, would see every browser's traffic.
TEST_F(AppEngine, APortTakenBeforeTheCoreOpensItSwitchesOff) {
  int port = app.mixedPort();
  const auto signal = [&](const char* name) {
    Must(test::RunProgram({"kill", name, std::to_string(app->core.supervisor().pid())}));
  };
  // The switch went off, with the core's words alone.
  const auto refusedByTheCore = [&] {
    return !app.failures.isEmpty() && std::ranges::all_of(app.failures, [](const QString& failure) {
      return failure.startsWith(AppStrings::localPortUnavailable()) &&
             failure.contains("bind: address already in use");
    });
  };
  QTcpServer other;
  const auto takePort = [&] {
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
  };
  // A stopped core reads the call to open the port only after the test has taken it.
  signal("-STOP");
  const Future<void> started = app->setup.updateStatus(true);
  EXPECT_TRUE(await(delay(std::chrono::milliseconds(200))));
  takePort();
  signal("-CONT");
  EXPECT_FALSE(await(started));
  EXPECT_FALSE(app->state.isStart.get());
  EXPECT_FALSE(app->state.proxyState->isStart);
  EXPECT_TRUE(refusedByTheCore()) << app.failures.join('\n').toStdString();

  // Moved with the switch on: taken after the app's look, before the core hears of the move.
  other.close();
  app.failures.clear();
  Must(await(app->setup.updateStatus(true)));
  ASSERT_TRUE(comesToFetch("direct", qformat("127.0.0.1:{}", site.port())));
  port = test::FreePort();
  app->state.patchDrovakConfig.field(&PatchDrovakConfig::mixedPort).set(port);
  EXPECT_TRUE(await(delay(std::chrono::milliseconds(50))));
  takePort();
  EXPECT_TRUE(eventually([&] { return !app->state.isStart.get(); }));
  EXPECT_TRUE(refusedByTheCore()) << app.failures.join('\n').toStdString();
}

// The system's proxy sends every browser's traffic to the local proxy's port: it points there once
// the core has opened it, and not at all while another program holds it, not even for the set-up
// that comes first.
TEST_F(AppEngine, TheSystemsProxyPointsAtThePortOnceTheCoreHasOpenedIt) {
  Must(await(app->profiles.addSubscription(site.url("/sub"))));
  PortWherePointed port(app->state);
  QList<bool>& opened = port.opened;
  Must(await(app->setup.updateStatus(true)));
  EXPECT_THAT(opened, ElementsAre(true));
  Must(await(app->setup.updateStatus(false)));

  opened.clear();
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost, static_cast<quint16>(app.mixedPort())));
  EXPECT_FALSE(await(app->setup.updateStatus(true)));
  EXPECT_FALSE(app->state.isStart.get());
  EXPECT_THAT(opened, IsEmpty());
}

// The local proxy is closed while the app is suspended on a network that the user excluded, and
// another program may take its port meanwhile.
TEST_F(AppEngine, APortTakenWhileSuspendedSwitchesOffOnResuming) {
  importAndSwitchOn();
  PortWherePointed port(app->state);
  QList<bool>& opened = port.opened;
  app->state.appSetting.field(&AppSettingProps::onDemandEnabled).set(true);
  app->state.excludeSSIDs.set({"home"});
  const auto suspend = [&] {
    app->state.currentSSID.set("home");
    ASSERT_TRUE(comesToFetch("refused"));
  };
  suspend();
  app->state.currentSSID.set("work");
  ASSERT_TRUE(comesToFetch("alpha"));
  EXPECT_THAT(opened, ElementsAre(true));

  opened.clear();
  suspend();
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost, static_cast<quint16>(app.mixedPort())));
  app->state.currentSSID.set("work");
  EXPECT_TRUE(eventually([&] { return !app->state.isStart.get(); }));
  EXPECT_THAT(opened, IsEmpty());
  EXPECT_TRUE(app.failures.value(0).contains(qformat("127.0.0.1:{}", app.mixedPort())))
      << app.failures.join('\n').toStdString();
}

// In compatibility mode SOCKS has a port of its own, the one above, and other devices are told of
// it. Whether the app's look at the port or the core's bind finds it held, the switch goes off
// with words that name it.
TEST_F(AppEngine, InCompatibilityModeAHeldSocksPortSwitchesOff) {
  QTcpServer other;
  int port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    const int tried = test::FreePort();
    if (test::ClaimPortName(tried + 1) && other.listen(QHostAddress::LocalHost, tried + 1))
      port = tried;
  }
  ASSERT_NE(port, 0);
  Must(await(app->profiles.addSubscription(site.url("/sub"))));
  app->state.appSetting.field(&AppSettingProps::compatibilityMode).set(true);
  app->state.patchDrovakConfig.field(&PatchDrovakConfig::mixedPort).set(port);
  std::ignore = await(app->setup.updateStatus(true));
  EXPECT_TRUE(eventually([&] { return !app->state.isStart.get(); }));
  EXPECT_TRUE(app.failures.value(0).contains(qformat("127.0.0.1:{}", port + 1)))
      << app.failures.join('\n').toStdString();
}

// A set-up compiles the settings of the moment that it reaches the compile, which may be later than
// its start: compatibility mode set meanwhile opens the core's SOCKS port above, which is still its
// own when the mode goes off and on again before that change reaches it.
TEST_F(AppEngine, CompatibilityModeSetDuringASetUpIsTheOneThatTheCoreHolds) {
  importAndSwitchOn();
  const int socksPort = app.mixedPort() + 1;
  const auto socksOpens = [socksPort] {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(socksPort));
    return socket.waitForConnected(200);
  };
  ASSERT_FALSE(socksOpens());
  // The next set-up downloads the subscription again, slowly.
  ASSERT_TRUE(QFile::remove(app->paths.profileFilePath(*app->state.currentProfileId.peek())));
  site.pace = std::chrono::milliseconds(5);
  const Future<void> applied = app->setup.applyProfileNow({.force = true});
  EXPECT_TRUE(eventually([&] { return site.requests.size() == 2; }));
  const Binding<bool> mode = app->state.appSetting.field(&AppSettingProps::compatibilityMode);
  mode.set(true);
  Must(await(applied));
  ASSERT_TRUE(eventually(socksOpens));

  mode.set(false);
  mode.set(true);
  EXPECT_TRUE(app->state.isStart.get());
  EXPECT_THAT(app.failures, IsEmpty());
}

// Whatever the core was told before, it is what the app points at that has to open.
TEST_F(AppEngine, ALaunchWhileAnotherProgramHoldsThePortIsAsBefore) {
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost, static_cast<quint16>(app.mixedPort())));
  app.restart();
  EXPECT_FALSE(app->state.isStart.get());
  EXPECT_THAT(app.failures, IsEmpty());

  // Switched on at once, before the core has heard of the move.
  app->state.patchDrovakConfig.field(&PatchDrovakConfig::mixedPort).set(test::FreePort());
  Must(await(app->setup.updateStatus(true)));
  EXPECT_TRUE(comesToFetch("direct", qformat("127.0.0.1:{}", site.port())));
  EXPECT_TRUE(app->state.isStart.get());
  EXPECT_THAT(app.failures, IsEmpty());
}

// Any web page or program of this machine could steer a core whose control interface asked for
// nothing, so the app gives the core a secret of its own, drawn once and kept.
TEST_F(AppEngine, TheCoreIsGivenTheAppsOwnControlSecret) {
  const auto secret = [&] { return app->state.appSetting.peek().controllerSecret.toStdString(); };
  importAndSwitchOn();
  const std::string drawn = secret();
  EXPECT_THAT(drawn, testing::MatchesRegex("[0-9a-f]{32}"));
  const std::string written = Must(platform::ReadFile(toPath(app->paths.coreConfigPath())));
  EXPECT_EQ(Must(ParseYaml(written))["secret"].ToString(), drawn);
  app.restart();
  EXPECT_EQ(secret(), drawn);
}

// The resolver looks names up for whoever reaches it: another address of this machine stands here
// for one that the local network reaches.
TEST_F(AppEngine, TheResolverAnswersThisMachineAlone) {
  const uint16_t port = test::FreePort();
  app->state.patchDrovakConfig.update(
      [port](PatchDrovakConfig& patch) { patch.dns.listen = qformat("0.0.0.0:{}", port); });
  importAndSwitchOn();
  // "a.example" A, answered from the fake range without any upstream.
  const QByteArray query =
      QByteArray::fromHex("1234010000010000000000000161076578616d706c650000010001");
  const auto answers = [&](const char* address) {
    QUdpSocket socket;
    const auto asked = [&] {
      socket.writeDatagram(query, QHostAddress(address), port);
      return await(delay(std::chrono::milliseconds(50))) && socket.hasPendingDatagrams();
    };
    return eventually(asked, std::chrono::seconds(2)) &&
           socket.receiveDatagram().data().startsWith("\x12\x34");
  };
  EXPECT_TRUE(answers("127.0.0.1"));
  EXPECT_FALSE(answers("127.0.0.2"));
}

// TUN mode, when first authorised, may have the helper service installed: the core is then started
// anew through it, and has to be brought to where the one before was.
TEST(AppCoreRestart, ACoreStartedAgainForTunIsSetUpAndListens) {
  const test::TempDir folder;
  const AppPaths paths = test::appPathsIn(fromPath(folder.path()));
  Must(platform::MakeFolders(toPath(paths.support)));
  AppState state;
  Notices notices;
  QStringList failures;
  QObject::connect(&notices, &Notices::failure, [&](const QString& text) { failures << text; });
  CoreApi core(makeDirectCoreLauncher(fromPath(test::ProgramPath("KestruneCore"))));
  AppDatabase database(paths.databaseFilePath());
  ProfileList profiles(state, database);
  const int port = test::FreePort();
  state.patchDrovakConfig.field(&PatchDrovakConfig::mixedPort).set(port);
  bool helperIsNew = false;
  SetupActions setup(
      state, paths, notices, core, profiles,
      {.prepareConfig =
           [port](QObject*) {
             return readyFuture(PreparedConfig{.yaml = qformat("mixed-port: {}\n", port).toUtf8(),
                                               .digest = "same"});
           },
       .refreshGroupsAndProviders = [] { return Future<void>(); },
       .authorizeTun = [&](bool) { return readyFuture(!std::exchange(helperIsNew, false)); }});
  const auto listens = [port] {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(1000);
  };
  Must(await(setup.reattachCore()));
  state.init.set(true);
  Must(await(setup.updateStatus(true)));
  ASSERT_TRUE(listens());
  const qint64 before = core.supervisor().pid();

  helperIsNew = true;
  Must(await(setup.applyProfileNow()));
  EXPECT_NE(core.supervisor().pid(), before);
  EXPECT_EQ(state.coreStatus.get(), CoreStatus::connected);
  EXPECT_TRUE(state.isStart.get());
  EXPECT_TRUE(listens());
  Must(await(setup.applyProfileNow({.force = true})));
  EXPECT_THAT(failures, IsEmpty());
  Must(await(core.closeCoreService()));
}

TEST(AppProcess, AKilledAppLeavesNoCoreAndNoLock) {
  if (const auto folder = test::ChildRun::folder()) {
    test::HeadlessApp app(*folder);
    Must(await(app->setup.updateStatus(true)));
    test::ChildRun::reportReady(app->core.supervisor().pid());
    ASSERT_TRUE(eventually([] { return false; }));
  }
  const test::TempDir folder;
  test::ChildRun child(fromPath(folder.path()));
  const qint64 core = child.waitForReady();
  ASSERT_TRUE(isRunning(core));
  const AppPaths paths = test::appPathsIn(fromPath(folder.path()));
  EXPECT_TRUE(test::FailedWith(await(App(paths).load()), kErrAlreadyRunning));

  child.kill();
  EXPECT_TRUE(eventually([&] { return !isRunning(core); }));
  EXPECT_OK(SingleInstance(paths).acquire());
}

}  // namespace
}  // namespace kestrune::app
