#include "app/delay_probe/delay_probe.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

TEST(DelayProbe, TellsOpenPortsFromClosedOnes) {
  AppState state;
  state.appSetting.field(&AppSettingProps::urlTestTimeout).set(20);
  QTcpServer open;
  QTcpServer closed;
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost) && closed.listen(QHostAddress::LocalHost));
  QList<ProbeTarget> targets{{"open", "localhost", open.serverPort()}};
  for (int i = 0; i < 120; ++i)
    targets.append({QString::number(i), "127.0.0.1", closed.serverPort()});
  closed.close();

  const Future<void> run = testNodeDelaysDirect(&open, state, targets, ConnectivityTestMethod::tcp);
  EXPECT_EQ(state.delay("open"), kDelayTesting);
  ASSERT_TRUE(test::await(run));
  EXPECT_GT(state.delay("open"), 0);
  EXPECT_EQ(state.delay("119"), kDelayFailed);
}

// Which of the two happens is up to the system's settings.
TEST(DelayProbe, PingsOrSaysThatItMayNot) {
  AppState state;
  QObject context;
  const Status outcome = test::await(
      testNodeDelaysDirect(&context, state, {{"here", "127.0.0.1"}}, ConnectivityTestMethod::icmp));
  if (outcome) {
    EXPECT_GT(state.delay("here"), 0);
  } else {
    EXPECT_TRUE(outcome.error().Is(kErrPermission));
    EXPECT_EQ(state.delay("here"), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrune::app
