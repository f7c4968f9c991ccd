#include "app/core_link/core_api.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QtEndian>
#include <cstdlib>

#include "app/core_link/connections_poller.h"
#include "app/core_link/proxies_actions.h"
#include "app/core_link/setup_actions.h"
#include "app/core_link/traffic_monitor.h"
#include "app/l10n/app_strings.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/stubborn_program.h"
#include "platform/this_process.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/ui_thread_watch.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::ErrorText;
using test::eventually;
using test::FailedWith;
using test::Must;

// A core played by the test, over the real pipe.
class ScriptedCore final : public CoreSession {
 public:
  QString sessionId() const override { return id; }
  qint64 pid() const override { return claimedPid; }
  Future<void> exited() const override { return exit.future(); }
  Future<CoreStopResult> stop() override {
    ++stops;
    return readyFuture(CoreStopResult{true, !hangs});
  }

  void send(std::string_view json) {
    const quint32 size = qToLittleEndian(static_cast<quint32>(json.size()));
    pipe.write(QByteArray(reinterpret_cast<const char*>(&size), 4) + toQByteArray(json));
  }
  // Whether a whole call has come.
  bool hasCall() {
    return pipe.bytesAvailable() > 4 &&
           pipe.bytesAvailable() >= 4 + qFromLittleEndian<qint32>(pipe.peek(4).constData());
  }
  std::string receive() {
    EXPECT_TRUE(eventually([&] { return hasCall(); }));
    return pipe.read(4 + qFromLittleEndian<qint32>(pipe.peek(4).constData())).mid(4).toStdString();
  }

  QString id;
  QString address;
  qint64 claimedPid = 0;
  bool hangs = false;
  int stops = 0;
  Promise<void> exit;
  QLocalSocket pipe;
};

struct ScriptedLauncher : CoreLauncher {
  Future<std::shared_ptr<CoreSession>> start(const QString& address, const QString& id) override {
    const auto core = cores.emplace_back(std::make_shared<ScriptedCore>());
    core->id = id;
    core->address = address;
    core->claimedPid = pid;
    if (connects) core->pipe.connectToServer(address);
    return readyFuture<std::shared_ptr<CoreSession>>(core);
  }

  qint64 pid = QCoreApplication::applicationPid();
  bool connects = true;
  std::vector<std::shared_ptr<ScriptedCore>> cores;
};

class CoreLink : public testing::Test {
 protected:
  CoreLink() {
    QObject::connect(&api.events(), &CoreEventBus::crashed, [this] { ++crashes; });
  }
  ScriptedCore& core() { return *launcher->cores.back(); }

  int crashes = 0;
  ScriptedLauncher* launcher = new ScriptedLauncher;
  CoreApi api{std::unique_ptr<CoreLauncher>(launcher)};
};

TEST_F(CoreLink, MatchesAnswersAndPassesOverNonsense) {
  const Future<QString> first = api.clearProfileEffect(9007199254740993);  // waits for the core
  Must(await(api.requestCoreRunning()));
  const Future<bool> second = api.getIsInit();
  EXPECT_EQ(core().receive(), R"({"id":"1","method":"clearEffect","arguments":9007199254740993})");
  EXPECT_EQ(core().receive(), R"({"id":"2","method":"getIsInit","arguments":null})");

  QStringList loaded;
  QObject::connect(&api.events(), &CoreEventBus::providerLoaded,
                   [&](const QString& name) { loaded << name; });
  for (
      const char* message :
      {"", "[]", R"({"id":"77"})", R"({"method":"what"})",
       R"({"method":"message","arguments":[5,{"type":"Log"},{"type":"delay","data":1},{"type":"loaded","data":"a"}]})",
       R"({"method":"message","arguments":{"type":"loaded","data":"b"}})",
       R"({"id":"2","error":{"code":"core_error","message":"no"}})"}) {
    core().send(message);
  }
  const std::string large(1 << 20, 'x');
  // However long the message and however long it takes to read, its events keep their turn.
  core().send(ToJson(
      ValueMap{{"method", "message"},
               {"arguments", ValueList{large, ValueMap{{"type", "loaded"}, {"data", "c"}}}}}));
  core().send(R"({"method":"message","arguments":{"type":"loaded","data":"d"}})");
  core().send(ToJson(ValueMap{{"id", "1"}, {"result", large}}));
  EXPECT_EQ(Must(await(first)).size(), large.size());
  EXPECT_EQ(ErrorText(await(second)), "CoreMethodException(core_error, no, null)");
  EXPECT_TRUE(eventually([&] { return loaded.size() == 4; }));
  EXPECT_EQ(loaded.join(' '), "a b c d");
}

// The configuration that getConfig reads may hold the hundreds of thousands of servers of a large
// subscription, which take two frames to free, and a set-up lets go of it on the UI thread, at its
// end or as the user leaves its profile.
TEST_F(CoreLink, ALargeAnswerIsLetGoOfOffTheUiThread) {
  Must(await(api.requestCoreRunning()));
  std::optional<Future<SharedValue>> reading = api.getConfig("profile.yaml");
  core().receive();
  {
    ValueList servers;
    for (int i = 0; i < 600'000; ++i) {
      servers.push_back(ValueMap{{"name", fmt::format("server {} of the subscription", i)},
                                 {"server", fmt::format("s{}.example.com", i)},
                                 {"port", 443}});
    }
    ValueMap answer{{"id", "1"}};
    answer.Set("result", ValueMap{{"proxies", std::move(servers)}});
    core().send(ToJson(answer));
  }
  ASSERT_TRUE(eventually([&] { return reading->isDone(); }));
  ASSERT_EQ((**reading->result())["proxies"].AsList().size(), 600'000);
  const test::UiThreadWatch watch;
  reading.reset();
  Must(await(delay(500ms)));
  if (test::UiThreadWatch::Meaningful()) {
    EXPECT_LT(watch.longest().count(), 20);  // a frame
  }
}

// A busy machine has tens of thousands of connections open, and the connections page asks for them
// every second: neither the answer's list nor the one that it replaces may hold the UI thread, and
// the page shows the newest first, whatever order the core lists them in.
TEST_F(CoreLink, ManyOpenConnectionsAreListedNewestFirstWithoutHoldingTheUiThread) {
  const auto answer = [](int count, int turn) {
    const QDateTime start = QDateTime::currentDateTime();
    ValueList connections;
    for (int i = 0; i < count; ++i) {
      const int age = (i * 7919) % count;  // every age once, in no order
      connections.push_back(
          Encode(TrackerInfo{.id = qformat("{}-{}", turn, i),
                             .upload = i,
                             .start = start.addSecs(-age),
                             .metadata = {.network = "tcp",
                                          .destinationIP = "10.0.0.1",
                                          .destinationPort = "443",
                                          .host = qformat("site{}.example.com", i),
                                          .process = "browser"},
                             .chains = {"Server", "Proxy"},
                             .rule = "Match"}));
    }
    return ToJson(ValueMap{{"id", fmt::format("{}", turn)},
                           {"result", ValueMap{{"connections", std::move(connections)}}}});
  };
  // Where the hold isn't measured, as under Wine, fewer show the order as well, and in time for
  // the call.
  const int count = test::UiThreadWatch::Meaningful() ? 50'000 : 5'000;
  const std::string answers[] = {answer(count, 1), answer(count, 2)};
  AppState state;
  state.coreStatus.set(CoreStatus::connected);
  ConnectionsPoller poller(state, api);
  Must(await(api.requestCoreRunning()));
  poller.setEnabled(true);
  for (const int turn : {1, 2}) {
    SCOPED_TRACE(turn);
    EXPECT_THAT(core().receive(), testing::HasSubstr("getConnections"));
    const test::UiThreadWatch watch;
    core().send(answers[turn - 1]);
    ASSERT_TRUE(eventually([&] {
      const SharedConnections& open = poller.connections().get();
      return open && open->value(0).id.startsWith(qformat("{}-", turn));
    }));
    Must(await(delay(300ms)));
    if (test::UiThreadWatch::Meaningful()) {
      EXPECT_LT(watch.longest().count(), 30);  // some two frames
    }
  }
  const QList<TrackerInfo>& open = *poller.connections().get();
  ASSERT_EQ(open.size(), count);
  EXPECT_TRUE(std::ranges::is_sorted(open, std::greater(), &TrackerInfo::start));
  EXPECT_EQ(open.first().id, "2-0");
}

TEST_F(CoreLink, NothingFlowsToAStrangerAndNobodyCanJoin) {
  launcher->pid += 1;
  api.startCoreListener();
  EXPECT_TRUE(FailedWith(await(api.requestCoreRunning()), kErrPeerPidMismatch));
  EXPECT_TRUE(eventually([&] { return core().pipe.state() == QLocalSocket::UnconnectedState; }));
  EXPECT_EQ(core().pipe.bytesAvailable(), 0);
  EXPECT_EQ(core().stops, 1);

  launcher->pid -= 1;
  Must(await(api.requestCoreRunning()));
  QLocalSocket second;
  second.connectToServer(core().address);
  EXPECT_FALSE(second.waitForConnected());
}

TEST_F(CoreLink, ALostOrGarblingCoreFailsItsCallsAndIsReportedOnce) {
  Must(await(api.requestCoreRunning()));
  Future<bool> call = api.getIsInit();
  core().pipe.abort();
  EXPECT_TRUE(FailedWith(await(call), kErrTransportDisconnected));

  Must(await(api.requestCoreRunning()));
  call = api.getIsInit();
  core().pipe.write("\xff\xff\xff\x7f");
  EXPECT_TRUE(FailedWith(await(call), kErrTransportError));
  EXPECT_EQ(crashes, 2);
  EXPECT_EQ(launcher->cores.size(), 2);
}

TEST_F(CoreLink, ABurstOfRequestsCostsOneStartAndNeverTwoCores) {
  Must(await(
      whenAll({api.requestCoreRunning(), api.requestCoreRestart(), api.requestCoreRunning()})));
  EXPECT_EQ(launcher->cores.size(), 1);

  core().hangs = true;
  EXPECT_TRUE(FailedWith(await(api.requestCoreRestart()), kErrExitUnconfirmed));
  EXPECT_EQ(launcher->cores.size(), 1);
  core().hangs = false;
  Must(await(api.requestCoreRunning()));
  EXPECT_EQ(launcher->cores.size(), 2);
  EXPECT_EQ(crashes, 0);
}

TEST_F(CoreLink, AStartEndsWhenTheCoreExitsOrTheLinkCloses) {
  launcher->connects = false;
  const Future<void> exiting = api.requestCoreRunning();
  core().exit.complete();
  EXPECT_TRUE(FailedWith(await(exiting), kErrStartFailed));

  const Future<void> waiting = api.requestCoreRunning();
  Must(await(whenAll({api.closeCoreService(), waiting})));
  EXPECT_EQ(core().stops, 1);
  EXPECT_TRUE(FailedWith(await(api.requestCoreRunning()), kErrLifecycleClosed));
  EXPECT_TRUE(FailedWith(await(api.getIsInit()), kErrTransportDisconnected));
}

// The set-up actions over scripted cores, as the app makes them: `authorizeTun` is what the helper
// service's installation answers.
struct StartUp {
  explicit StartUp(std::function<Future<bool>(bool)> authorize = {},
                   std::chrono::milliseconds coreCallLimit = CoreRpcClient::kDefaultLimit)
      : callLimit(coreCallLimit), authorizeTun(std::move(authorize)) {
    QObject::connect(&notices, &Notices::failure,
                     [this](const QString& text) { failures << text; });
  }

  const test::TempDir folder;
  const AppPaths paths{.support = fromPath(folder.path()), .program = fromPath(folder.path())};
  AppState state;
  Notices notices;
  QStringList failures;
  ScriptedLauncher* launcher = new ScriptedLauncher;
  std::chrono::milliseconds callLimit;
  CoreApi core{std::unique_ptr<CoreLauncher>(launcher), callLimit};
  AppDatabase database{paths.databaseFilePath()};
  ProfileList profiles{state, database};
  std::function<Future<bool>(bool)> authorizeTun;
  std::function<Future<PreparedConfig>()> prepareConfig = [] {
    return readyFuture(PreparedConfig{});
  };
  QPointer<QObject> compileOwner;  // of the last compile
  SetupActions setup{state,
                     paths,
                     notices,
                     core,
                     profiles,
                     {.prepareConfig =
                          [this](QObject* owner) {
                            compileOwner = owner;
                            return prepareConfig();
                          },
                      .refreshGroupsAndProviders = [] { return Future<void>(); },
                      .authorizeTun = authorizeTun}};

  // Attaches to a core that has run already, as at the window's start, and gives it.
  ScriptedCore& attach() {
    const Future<void> attached = setup.reattachCore();
    if (!eventually([&] { return !launcher->cores.empty(); })) {
      ADD_FAILURE() << "no core was started";
      std::abort();
    }
    ScriptedCore& core = *launcher->cores.back();
    EXPECT_THAT(core.receive(), testing::HasSubstr(R"("method":"getIsInit")"));
    core.send(R"({"id":"1","result":true})");
    Must(await(attached));
    return core;
  }
};

// Answers the core's first calls as a fresh core does, asked from the call `id` on, and is gone the
// moment it has answered its initialisation.
void InitialiseAndVanish(ScriptedCore& core, int id) {
  EXPECT_THAT(core.receive(), testing::HasSubstr(R"("method":"getIsInit")"));
  core.send(ToJson(ValueMap{{"id", std::to_string(id)}, {"result", false}}));
  EXPECT_THAT(core.receive(), testing::HasSubstr(R"("method":"initDrovak")"));
  core.send(ToJson(ValueMap{{"id", std::to_string(id + 1)}, {"result", true}}));
  core.pipe.flush();
  core.pipe.abort();
}

// A core that goes the moment it has answered its initialisation: the loss comes while the link
// still counts as connecting, and must not be taken for a core that runs.
TEST(CoreStartUp, ACoreLostRightAfterItsInitIsNotShownAsConnected) {
  StartUp app;

  const Future<void> attached = app.setup.reattachCore();
  ASSERT_TRUE(eventually([&] { return !app.launcher->cores.empty(); }));
  InitialiseAndVanish(*app.launcher->cores.back(), 1);
  Must(await(attached));
  EXPECT_EQ(app.core.supervisor().phase(), DesktopCorePhase::failed);
  EXPECT_EQ(app.state.coreStatus.get(), CoreStatus::disconnected);
}

// The same loss, of the core that a helper service installed just now for TUN mode started anew.
TEST(CoreStartUp, ACoreLostRightAfterItsRestartForTunSwitchesOff) {
  StartUp app([](bool) { return readyFuture(false); });

  app.attach();
  ASSERT_EQ(app.state.coreStatus.get(), CoreStatus::connected);
  app.state.runTime.set(0);  // switched on

  const Future<void> applied = app.setup.applyProfileNow();
  ASSERT_TRUE(eventually([&] { return app.launcher->cores.size() == 2; }));
  InitialiseAndVanish(*app.launcher->cores.back(), 2);
  EXPECT_FALSE(await(applied));
  EXPECT_EQ(app.state.coreStatus.get(), CoreStatus::disconnected);
  EXPECT_FALSE(app.state.isStart.get());
  EXPECT_EQ(app.failures.size(), 1);
}

// A core lost in the middle of a set-up, and switched on again as its notice asks: the set-up was
// for the core that is gone and fails as that loss, which the notice has told of, whatever else
// went wrong for want of it. Nothing of it reaches the next core, which would answer before its own
// start-up had initialised it and set it up. Neither that answer nor another failure is shown
// where the dashboard should be, nor turns the switch off again.
TEST(CoreStartUp, ASetUpForALostCoreNeverReachesTheNextOne) {
  enum class Lost { whileCompiled, whileCompiledToAFailure, whileTheHelperIsAsked };
  for (const auto& [lost, name] :
       {std::pair{Lost::whileCompiled, "as the configuration is compiled"},
        std::pair{Lost::whileCompiledToAFailure, "as the compile fails for want of an answer"},
        std::pair{Lost::whileTheHelperIsAsked,
                  "as the helper is asked about TUN after the configuration of no profile"}}) {
    SCOPED_TRACE(name);
    const bool duringHelperCheck = lost == Lost::whileTheHelperIsAsked;
    Promise<bool> helperAnswer;
    int helperChecks = 0;
    StartUp app([&](bool) {
      // The second is that of the live settings that follow a configuration of no profile.
      return ++helperChecks == 2 && duringHelperCheck ? helperAnswer.future() : readyFuture(true);
    });
    app.state.patchDrovakConfig.update([](PatchDrovakConfig& patch) { patch.mixedPort = 0; });
    ScriptedCore& first = app.attach();
    app.state.runTime.set(0);  // switched on

    Promise<PreparedConfig> compiling;
    int compiles = 0;
    app.prepareConfig = [&] {
      ++compiles;
      return duringHelperCheck ? readyFuture(PreparedConfig{}) : compiling.future();
    };
    const Future<void> applied = app.setup.applyProfileNow({.force = true});
    if (duringHelperCheck) {
      const Value setup = Must(ParseJson(first.receive()));
      first.send(ToJson(
          ValueMap{{"id", setup["id"]}, {"result", "configuration file config.yaml is empty"}}));
      ASSERT_TRUE(eventually([&] { return helperChecks == 2; }));
    } else {
      ASSERT_TRUE(eventually([&] { return compiles == 1; }));
    }
    first.pipe.abort();
    ASSERT_TRUE(eventually([&] { return app.state.coreStatus.get() == CoreStatus::disconnected; }));
    app.prepareConfig = [] { return readyFuture(PreparedConfig{}); };
    app.launcher->connects = false;
    const Future<void> switchedOn = app.setup.updateStatus(true, true);
    ASSERT_TRUE(eventually([&] { return app.launcher->cores.size() == 2; }));
    if (duringHelperCheck) {
      helperAnswer.complete(true);
    } else if (lost == Lost::whileCompiledToAFailure) {
      // As the reading of the profile that had no core to answer it.
      compiling.complete(
          Fail(coreMethodError(kErrEmptyResult, "Core returned an empty config result")));
    } else {
      compiling.complete(PreparedConfig{.yaml = "lost: 1"});
    }
    Must(await(delay(50ms)));  // until the set-up has gone on to its core

    // Answers as a fresh core does.
    ScriptedCore& next = *app.launcher->cores.back();
    next.pipe.connectToServer(next.address);
    QStringList asked;
    bool initialised = false;
    bool configured = false;
    const auto answer = [&] {
      while (next.hasCall()) {
        const Value call = Must(ParseJson(next.receive()));
        const std::string method = call["method"].AsString();
        asked << toQString(method);
        Value result;
        if (method == "getIsInit") result = initialised;
        if (method == "initDrovak") result = initialised = true;
        if (method == "setupConfig") result = (configured = initialised) ? "" : "not initialized";
        if (method == "updateConfig")
          result = configured ? "" : "there is no configuration to update";
        if (method == "startListener") result = true;
        next.send(ToJson(ValueMap{{"id", call["id"]}, {"result", result}}));
      }
      return switchedOn.isDone();
    };
    ASSERT_TRUE(eventually(answer));
    EXPECT_TRUE(FailedWith(await(applied), kErrTransportDisconnected));
    EXPECT_OK(await(switchedOn));
    EXPECT_EQ(asked.join(' '), "getIsInit initDrovak setupConfig startListener");
    EXPECT_TRUE(app.state.isStart.get());
    EXPECT_EQ(app.failures, QStringList{AppStrings::coreStoppedTip()});
  }
}

// A core that hangs, as one stuck behind its own lock, never answers the start of its listeners:
// the switch must not stay on once the call has run out of time, with the system's proxy pointing
// at a port that nothing may serve.
TEST(CoreStartUp, ASwitchOnThatTheCoreNeverAnswersGoesOff) {
  StartUp app({}, 2s);
  app.state.patchDrovakConfig.update([](PatchDrovakConfig& patch) { patch.mixedPort = 0; });
  ScriptedCore& core = app.attach();

  const Future<void> switchedOn = app.setup.updateStatus(true, true);
  const Value setup = Must(ParseJson(core.receive()));
  EXPECT_EQ(setup["method"], "setupConfig");
  core.send(ToJson(ValueMap{{"id", setup["id"]}, {"result", ""}}));
  EXPECT_THAT(core.receive(), testing::HasSubstr(R"("method":"startListener")"));
  EXPECT_THAT(ErrorText(await(switchedOn)), testing::HasSubstr("startListener timed out"));
  EXPECT_FALSE(app.state.isStart.get());
  EXPECT_FALSE(app.state.localProxyOpened.get());
  EXPECT_EQ(app.failures.size(), 1);
}

// The configuration of a profile that the user has switched away from while it was compiled, as
// its script ran, is nobody's: its compile is ended at the switch, neither it nor its failure
// reaches the core or the user, and the core gets the one of the profile switched to, which the
// switch has asked for.
TEST(CoreStartUp, WhatWasCompiledForAProfileSwitchedFromIsDropped) {
  StartUp app;
  ScriptedCore& core = app.attach();
  for (const bool fails : {false, true}) {
    app.state.currentProfileId.set(1);
    Promise<PreparedConfig> slow;
    const Future<PreparedConfig> compiles[] = {slow.future(),
                                               readyFuture(PreparedConfig{.yaml = "chosen: 2"})};
    size_t compiled = 0;
    app.prepareConfig = [&] { return compiles[compiled++]; };
    const Future<void> left = app.setup.applyProfileNow({.force = true});
    ASSERT_TRUE(eventually([&] { return compiled == 1; }));
    app.state.currentProfileId.set(2);
    EXPECT_TRUE(eventually([&] { return app.compileOwner.isNull(); }));
    const Future<void> chosen = app.setup.applyProfileNow({.force = true});
    slow.complete(fails ? Result<PreparedConfig>(Fail("the script ran for more than 10000 ms"))
                        : PreparedConfig{.yaml = "left: 1"});
    const Value setup = Must(ParseJson(core.receive()));
    EXPECT_EQ(setup["method"], "setupConfig");
    EXPECT_EQ(Must(platform::ReadFile(toPath(app.paths.coreConfigPath()))), "chosen: 2");
    core.send(ToJson(ValueMap{{"id", setup["id"]}, {"result", ""}}));
    EXPECT_OK(await(left));
    EXPECT_OK(await(chosen));
    EXPECT_THAT(app.failures, testing::IsEmpty());
  }
}

// TUN that is wanted but could not be authorised stays off live, as in the compiled configuration,
// and so does the IPv6 that only TUN forces on.
TEST(CoreStartUp, ALiveUpdateKeepsAnUnauthorisedTunOff) {
  StartUp app([](bool) { return readyFuture(true); });
  ScriptedCore& core = app.attach();

  app.state.patchDrovakConfig.update([](PatchDrovakConfig& patch) { patch.tun.enable = true; });
  app.setup.updateConfigDebounced();
  const Value call = Must(ParseJson(core.receive()));
  EXPECT_EQ(call["method"], "updateConfig");
  EXPECT_EQ(call["arguments"]["tun"]["enable"], false);
  EXPECT_EQ(call["arguments"]["ipv6"], false);
}

// A server tested again before the first answer came, as by a second tap, shows the later test:
// the first answer, which may be a timeout long after the second one's delay, comes too late.
TEST(CoreStartUp, AServerTestedTwiceShowsTheLaterTest) {
  StartUp app;
  ProxiesActions proxies(app.state, app.core, app.profiles, app.setup);
  ScriptedCore& core = app.attach();

  const QString url = app.state.realTestUrl();
  const auto answer = [&](const Value& call, std::optional<int> delay) {
    EXPECT_EQ(call["method"], "asyncTestDelay");
    core.send(ToJson(ValueMap{{"id", call["id"]},
                              {"result", delay ? Value(ValueMap{{"name", "alpha"},
                                                                {"url", url.toStdString()},
                                                                {"value", int64_t{*delay}}})
                                               : Value()}}));
  };
  const Future<void> first = proxies.testDelay("alpha");
  const Value firstCall = Must(ParseJson(core.receive()));
  const Future<void> second = proxies.testDelay("alpha");
  const Value secondCall = Must(ParseJson(core.receive()));

  answer(firstCall, 300);
  Must(await(first));
  EXPECT_EQ(app.state.delay("alpha"), kDelayTesting);
  answer(secondCall, 120);
  Must(await(second));
  EXPECT_EQ(app.state.delay("alpha"), 120);

  const Future<void> third = proxies.testDelay("alpha");
  const Value thirdCall = Must(ParseJson(core.receive()));
  const Future<void> fourth = proxies.testDelay("alpha");
  answer(Must(ParseJson(core.receive())), 80);
  Must(await(fourth));
  answer(thirdCall, std::nullopt);
  Must(await(third));
  EXPECT_EQ(app.state.delay("alpha"), 80);
}

TEST(CoreLaunch, AMissingProgramFailsTheStart) {
  CoreApi api(makeDirectCoreLauncher("no/such/program"));
  EXPECT_THAT(ErrorText(await(api.requestCoreRunning())), testing::HasSubstr("no/such/program"));
}

// A console program on Windows never sees the request to end, and a hung core ignores it anywhere.
TEST(CoreLaunch, ACoreThatIgnoresTheRequestToEndIsKilledAndItsExitConfirmed) {
  const test::TempDir folder;
  const platform::ProgramLine hung = Must(platform::StubbornProgram(folder.path()));
  const std::unique_ptr<CoreLauncher> launcher = makeDirectCoreLauncher(toQString(hung.program));
  const std::shared_ptr<CoreSession> session =
      Must(await(launcher->start(toQString(hung.argument), "hung")));
  Must(await(delay(500ms)));  // until the signal is ignored
  const CoreStopResult stopped = Must(await(session->stop()));
  EXPECT_EQ(stopped, (CoreStopResult{.accepted = true, .confirmed = true}));
  EXPECT_TRUE(session->exited().isDone());
}

// As a service does that checks who serves the pipe before it starts the core.
TEST(IpcTransport, PassesOverACallerThatOnlyAskedWhoServes) {
  IpcTransport transport;
  const QString address = Must(transport.listen());
  QLocalSocket asker, core;
  asker.connectToServer(address);
  ASSERT_TRUE(asker.waitForConnected());
  asker.disconnectFromServer();
  core.connectToServer(address);
  ASSERT_TRUE(core.waitForConnected());

  Must(await(transport.accept(QCoreApplication::applicationPid())));
  ASSERT_TRUE(transport.send("{}"));
  EXPECT_TRUE(eventually([&] { return core.bytesAvailable() == 6; }));
  EXPECT_TRUE(transport.isConnected());
}

// The name of a pipe that is gone is free for anyone to take, and every user of the machine can
// list the names in use: the next core must not be sent to the name that the last one used.
TEST(IpcTransport, ListensUnderANewNameEachTime) {
  IpcTransport transport;
  const auto name = [](const QString& address) {
    return address.mid(std::max(address.lastIndexOf('/'), address.lastIndexOf('\\')) + 1);
  };
  const QString first = name(Must(transport.listen()));
  const QString second = name(Must(transport.listen()));
  EXPECT_TRUE(first.startsWith("KestruneCore_"));
  EXPECT_NE(first, second);
}

TEST(CoreRpcClient, ACallThatRunsOutOfTimeGivesNull) {
  IpcTransport transport;
  CoreRpcClient client(transport);
  EXPECT_TRUE(Must(await(client.call(CoreMethod::getIsInit, {}, 1ms)))->IsNull());

  QLocalSocket silent;
  silent.connectToServer(Must(transport.listen()));
  Must(await(transport.accept(QCoreApplication::applicationPid())));
  EXPECT_TRUE(Must(await(client.call(CoreMethod::getIsInit, {}, 1ms)))->IsNull());
}

// The core reports every connection and every log line for as long as the app runs, which may be
// weeks; the app counts each connection once, so it remembers those that may be reported again.
// What it keeps must not grow with the run: the lists stay at their sizes and the memory after
// 80,000 connections is that after the first 10,000, where remembering every one of them took
// some 6 MB more.
TEST(CoreReports, HoursOfConnectionsAndLogLinesTakeNoMoreMemory) {
  StartUp app;
  ScriptedCore& core = app.attach();
  // The proxy log stays off: the list of requests keeps the room of its largest batch, and a core
  // driven this fast sends batches of thousands.
  app.state.appSetting.field(&AppSettingProps::openLogs).set(true);
  StatisticsStore statistics(app.paths.support + "/statistics");
  LogStore vpnLog(app.paths.support + "/vpn_logs", "vpn-");
  LogStore proxyLog(app.paths.support + "/proxy_logs", "proxy-");
  TrafficMonitor monitor(app.state, app.core, statistics, vpnLog, proxyLog);

  constexpr int kSeconds = 2000;
  constexpr int kEachSecond = 40;
  const QDateTime start = QDateTime::currentDateTime();
  const auto connection = [&](qint64 n) {
    return Encode(TrackerInfo{.id = qformat("c{}", n),
                              .start = start.addMSecs(n),
                              .metadata = {.network = "tcp", .host = "example.com"},
                              .chains = {"DIRECT"}});
  };
  qint64 reported = 0;
  // As a core does whose last few connections are still open.
  const auto answer = [&] {
    while (core.hasCall()) {
      const Value call = Must(ParseJson(core.receive()));
      Value result;
      if (call["method"] == "getTotalTraffic") {
        result = ValueMap{{"up", reported * 1000}, {"down", reported * 3000}};
      } else if (call["method"] == "getConnections") {
        ValueList open;
        for (qint64 n = std::max<qint64>(0, reported - 100); n < reported; ++n)
          open.push_back(connection(n));
        result = ValueMap{{"connections", std::move(open)}};
      }
      core.send(ToJson(ValueMap{{"id", call["id"]}, {"result", std::move(result)}}));
    }
  };
  // What was let go of lately may still be on its way to a worker that frees it.
  const auto heap = [&] {
    Must(await(vpnLog.flush()));
    size_t least = SIZE_MAX;
    for (int i = 0; i < 3; ++i) {
      Must(await(delay(300ms)));
      platform::ReleaseFreeMemory();
      least = std::min<size_t>(least, platform::HeapStatistics().in_use);
    }
    return least;
  };

  app.state.runTime.set(0);  // switched on, which reads the totals at once
  ASSERT_TRUE(eventually([&] {
    answer();
    return app.state.traffics->added() == 1;
  }));
  size_t early = 0;
  for (int second = 1; second <= kSeconds; ++second) {
    ValueList events;
    for (int i = 0; i < kEachSecond; ++i) {
      events.push_back(ValueMap{{"type", "request"}, {"data", connection(reported)}});
      events.push_back(ValueMap{{"type", "log"},
                                {"data", Encode(Log{.payload = qformat("line {}", reported)})}});
      ++reported;
    }
    core.send(ToJson(ValueMap{{"method", "message"}, {"arguments", std::move(events)}}));
    app.state.runTime.set(second * 1000);
    ASSERT_TRUE(eventually([&] {
      answer();
      return app.state.traffics->added() == second + 1;
    })) << second;
    if (second == kSeconds / 8) early = heap();
  }
  const size_t late = heap();

  EXPECT_EQ(statistics.statistics()->directCount, reported);
  EXPECT_EQ(app.state.logs->items().size(), 1000);
  EXPECT_EQ(app.state.traffics->items().size(), 30);
  EXPECT_LT(late, early + 2 * 1024 * 1024) << "from " << early / 1024 << " KB";
}

// A list of the open connections that never came says nothing of which are open: the app forgets
// none of those that it has counted for it, and so counts none of them again once a list comes.
TEST(CoreReports, AListOfOpenConnectionsThatNeverCameCountsNoneTwice) {
  StartUp app({}, 300ms);
  ScriptedCore& core = app.attach();
  StatisticsStore statistics(app.paths.support + "/statistics");
  LogStore vpnLog(app.paths.support + "/vpn_logs", "vpn-");
  LogStore proxyLog(app.paths.support + "/proxy_logs", "proxy-");
  TrafficMonitor monitor(app.state, app.core, statistics, vpnLog, proxyLog);

  // More than the latest ones, which are remembered whatever the core lists.
  constexpr int kOpen = 1100;
  const QDateTime start = QDateTime::currentDateTime();
  ValueList events;
  ValueList open;
  for (int n = 0; n < kOpen; ++n) {
    const Value connection =
        Encode(TrackerInfo{.id = qformat("c{}", n),
                           .start = start,
                           .metadata = {.network = "tcp", .host = "example.com"},
                           .chains = {"DIRECT"}});
    events.push_back(ValueMap{{"type", "request"}, {"data", connection}});
    open.push_back(connection);
  }
  core.send(ToJson(ValueMap{{"method", "message"}, {"arguments", std::move(events)}}));
  ASSERT_TRUE(eventually([&] { return statistics.statistics()->directCount == kOpen; }));

  int listsAsked = 0;
  const auto answer = [&](bool listed) {
    while (core.hasCall()) {
      const Value call = Must(ParseJson(core.receive()));
      if (call["method"] != "getConnections") continue;
      ++listsAsked;
      if (!listed) continue;
      core.send(ToJson(ValueMap{{"id", call["id"]}, {"result", ValueMap{{"connections", open}}}}));
    }
  };
  app.state.runTime.set(0);  // switched on
  ASSERT_TRUE(eventually([&] {
    answer(false);
    return listsAsked == 1;
  }));
  Must(await(delay(2500ms)));  // past the call's limit, answered by nothing
  app.state.runTime.set(std::nullopt);
  app.state.runTime.set(0);
  ASSERT_TRUE(eventually([&] {
    answer(true);
    return listsAsked == 2;
  }));
  Must(await(delay(300ms)));
  EXPECT_EQ(statistics.statistics()->directCount, kOpen);
}

}  // namespace
}  // namespace kestrune::app
