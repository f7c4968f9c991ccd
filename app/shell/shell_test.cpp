#include "app/shell/app.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThreadPool>
#include <thread>

#include "app/config_compile/script_runner.h"
#include "app/delay_probe/delay_probe.h"
#include "app/profiles/remote_updates.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/scripted_http_server.h"
#include "tests/support/qt/waiting.h"
#include "tests/support/unanswered_port.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::eventually;
using test::Must;

class Shell : public testing::Test {
 protected:
  const test::TempDir folder;
  const AppPaths paths{.support = fromPath(folder / "support"),
                       .temporary = fromPath(folder.path()),
                       .program = fromPath(folder.path())};
};

TEST_F(Shell, ASecondStartHandsOverItsLink) {
  SingleInstance first(paths);
  Must(first.acquire());
  QStringList received;
  QObject::connect(&first, &SingleInstance::secondStart,
                   [&](const QStringList& given) { received = given; });
  SingleInstance second(paths);
  EXPECT_TRUE(test::FailedWith(second.acquire(), kErrAlreadyRunning));
  const QStringList arguments = {"kestrune://add/https://example.com/?a=1\n", "名"};
  // From another thread, as from another process: on Windows the write waits for the read.
  Status handed;
  std::thread other([&] { handed = second.handOver(arguments); });
  EXPECT_TRUE(eventually([&] { return received == arguments; }));
  other.join();
  EXPECT_OK(handed);

  const Status blocked = SingleInstance({.support = fromPath(folder.Write("file", ""))}).acquire();
  EXPECT_TRUE(!blocked && !blocked.error().Is(kErrAlreadyRunning));
}

TEST_F(Shell, WithoutACoreItStartsAndTheSwitchSaysWhyItStaysOff) {
  App app(paths);
  QStringList failures;
  QObject::connect(&app.notices, &Notices::failure, [&](const QString& text) { failures << text; });
  Must(await(app.load()));
  Must(await(app.start()));
  EXPECT_EQ(app.state.coreStatus.get(), CoreStatus::disconnected);
  EXPECT_FALSE(await(app.setup.updateStatus(true)));
  EXPECT_FALSE(app.state.isStart.get());
  EXPECT_TRUE(failures.join(' ').contains("KestruneCore"));
}

// As the tray's switch or a hot key may, before the app has finished starting.
TEST_F(Shell, ASwitchOnWhileStartingIsCarriedOutOnceStarted) {
  App app(paths);
  QStringList failures;
  QObject::connect(&app.notices, &Notices::failure, [&](const QString& text) { failures << text; });
  Must(await(app.load()));
  Must(await(app.setup.toggleConnection()));
  Must(await(app.start()));
  EXPECT_TRUE(eventually([&] { return failures.join(' ').contains("KestruneCore"); }))
      << "the switch was tried, and failed for want of a core";
  EXPECT_FALSE(app.state.isStart.get());
}

// A delay test still under way when the profile changes is of a server of the profile before: its
// outcome shows under the new profile for none, not even for a server of the same name. Nor does
// that of a server of the same run that was still waiting for its turn, as the last of more servers
// than are tested at once is.
TEST_F(Shell, ADelayTestUnderWayAtAProfileChangeShowsNothingAfterIt) {
  App app(paths);
  Must(await(app.load()));
  app.state.appSetting.field(&AppSettingProps::urlTestTimeout).set(1);
  const test::UnansweredPort silent = test::HoldUnansweredPort();
  QList<ProbeTarget> servers;
  for (int i = 0; i <= 50; ++i)
    servers.push_back({QString("server %1").arg(i), "127.0.0.1", silent.endpoint.port});
  const QString first = servers.front().name;
  const QString last = servers.back().name;
  const Future<void> tested =
      testNodeDelaysDirect(&app, app.state, servers, ConnectivityTestMethod::tcp);
  EXPECT_EQ(app.state.delay(first), kDelayTesting);
  app.state.currentProfileId.set(app.state.currentProfileId.peek().value_or(0) + 1);
  EXPECT_TRUE(eventually([&] { return !app.state.delay(first); }));
  EXPECT_TRUE(await(tested));
  EXPECT_EQ(app.state.delay(first), std::nullopt);
  EXPECT_EQ(app.state.delay(last), std::nullopt);
}

// The app quits without tearing down what it made, and a script's program would otherwise run on to
// the end of the script's time, and one that waited for its turn would then start.
TEST_F(Shell, QuittingEndsTheScriptsThatRunOrWait) {
  App app(paths);
  setScriptProgramFolder(fromPath(test::ProgramPath("KestruneScript").parent_path()));
  Must(await(app.load()));
  const auto running = [] {
    return std::ranges::count_if(
        QCoreApplication::instance()->findChildren<QProcess*>(),
        [](const QProcess* program) { return program->state() != QProcess::NotRunning; });
  };
  QThreadPool& pool = *QThreadPool::globalInstance();
  const int threads = pool.maxThreadCount();
  pool.setMaxThreadCount(1);
  const Future<void> runs[] = {validateScript("for (;;);"), validateScript("for (;;);")};
  EXPECT_TRUE(eventually([&] { return running() == 1; }));
  Must(await(app.shutdown()));
  EXPECT_EQ(running(), 0);
  Must(await(delay(500ms)));
  EXPECT_EQ(running(), 0);
  for (const Future<void>& run : runs) EXPECT_FALSE(run.isDone());
  pool.setMaxThreadCount(threads);
}

TEST_F(Shell, AFailedLoadNeverLeadsToSavingDefaults) {
  const std::string stored = R"({"version": 2})";
  const auto file = folder.Write("support/shared_preferences.json", stored);
  App app(paths);
  EXPECT_FALSE(await(app.load()));
  Must(await(app.shutdown()));
  EXPECT_EQ(std::filesystem::file_size(file), stored.size());
}

TEST_F(Shell, AnUpdateThatKeepsFailingBacksOff) {
  test::ScriptedHttpServer site;
  App app(paths);
  Must(await(app.load()));
  app.profileList.saveProfile({.id = 1, .url = site.url("/gone")});
  app.state.appSetting.field(&AppSettingProps::subscriptionBackgroundUpdate).set(true);
  app.updates.startScheduler();
  ASSERT_TRUE(eventually([&] { return !site.requests.isEmpty(); }));
  app.state.appSetting.field(&AppSettingProps::hidden).set(true);  // plans anew
  Must(await(delay(2500ms)));
  EXPECT_EQ(site.requests.size(), 1);
}

TEST(BackgroundUpdates, TheLongestWaitingSubscriptionSetsTheTimer) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const LastUpdates last{
      earliestSubscriptionUpdate({{.url = "a", .lastUpdateDate = now},
                                  {.url = "b", .lastUpdateDate = now.addSecs(-11 * 3600)},
                                  {.lastUpdateDate = now.addDays(-9)}}),
      now};
  EXPECT_EQ(nextBackgroundUpdateDelay({}, last, now), std::nullopt);
  EXPECT_EQ(nextBackgroundUpdateDelay(
                {.configBackgroundUpdate = true, .subscriptionBackgroundUpdate = true}, last, now),
            1h);
  EXPECT_EQ(nextBackgroundUpdateDelay(
                {.subscriptionBackgroundUpdate = true, .geoBackgroundUpdate = true}, last, now),
            0h);
}

// A stamp later than now was made while the clock ran ahead: once it is set right, what it stamps
// is due, rather than left alone until the clock reaches the stamp.
TEST(BackgroundUpdates, AnUpdateStampedAheadOfTheClockIsDue) {
  const QDateTime now = QDateTime::currentDateTime();
  const LastUpdates ahead{now.addDays(30), now.addDays(30), now.addSecs(60)};
  const AppSettingProps settings{.configBackgroundUpdate = true,
                                 .moduleBackgroundUpdate = true,
                                 .subscriptionBackgroundUpdate = true};
  EXPECT_EQ(nextBackgroundUpdateDelay(settings, ahead, now), 0h);
  EXPECT_EQ(nextBackgroundUpdateDelay({.subscriptionBackgroundUpdate = true},
                                      {.subscriptions = now.addSecs(-3600)}, now),
            11h);
  for (const QDateTime& stamp : {now.addDays(30), now.addSecs(60)})
    EXPECT_TRUE(isUpdateDue(12h, stamp)) << stamp.toString(Qt::ISODate).toStdString();
  EXPECT_FALSE(isUpdateDue(12h, now.addSecs(-60)));
}

}  // namespace
}  // namespace kestrune::app
