#include "app/delay_probe/delay_probe.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include "base/yaml.h"
#include "tests/support/qt/waiting.h"
#include "tests/support/unanswered_port.h"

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

// A server is measured at its port as the core reads it, at 443 where it names none, and as failing
// where no connection can reach its port, never at 443 in its place.
TEST(DelayProbe, MeasuresAServerAtThePortThatItNames) {
  const std::pair<const char*, std::optional<quint16>> cases[] = {
      {"{name: n, server: h}", 443},
      {"{name: n, server: h, port: 8388}", 8388},
      {"{name: n, server: h, port: '8388'}", 8388},
      {"{name: n, server: h, port: ''}", 443},
      {"{name: n, server: h, port: 0x1BB}", 443},
      {"{name: n, server: h, port: '0x1BB'}", 443},
      {"{name: n, server: h, port: '010'}", 8},
      {"{name: n, server: h, port: 70000}", 0},
      {"{name: n, server: h, port: 0}", 0},
      {"{name: n, server: h, port: -1}", 0},
      {"{name: n, server: h, port: http}", 0},
      {"{name: n, port: 1}", std::nullopt},
      {"{server: h, port: 1}", std::nullopt}};
  for (const auto& [node, port] : cases) {
    const std::optional<ProbeTarget> target = probeTargetOf(test::Must(ParseYaml(node)).AsMap());
    EXPECT_EQ(target ? std::optional(target->port) : std::nullopt, port) << node;
  }

  AppState state;
  state.appSetting.field(&AppSettingProps::urlTestTimeout).set(20);
  QObject context;
  ASSERT_TRUE(test::await(testNodeDelaysDirect(&context, state, {{"no port", "127.0.0.1", 0}},
                                               ConnectivityTestMethod::tcp)));
  EXPECT_EQ(state.delay("no port"), kDelayFailed);
}

// A server tested again before the first test ended, as by a second tap, shows the later test: the
// first one's timeout, long after the second one's delay, comes too late.
TEST(DelayProbe, AServerTestedTwiceShowsTheLaterTest) {
  AppState state;
  state.appSetting.field(&AppSettingProps::urlTestTimeout).set(1);
  const test::UnansweredPort silent = test::HoldUnansweredPort();
  QTcpServer open;
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost));
  const Future<void> first = testNodeDelaysDirect(
      &open, state, {{"alpha", "127.0.0.1", silent.endpoint.port}}, ConnectivityTestMethod::tcp);
  const Future<void> second = testNodeDelaysDirect(
      &open, state, {{"alpha", "127.0.0.1", open.serverPort()}}, ConnectivityTestMethod::tcp);
  ASSERT_TRUE(test::await(second));
  const std::optional<int> measured = state.delay("alpha");
  EXPECT_GT(measured, 0);
  ASSERT_TRUE(test::await(first));
  EXPECT_EQ(state.delay("alpha"), measured);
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
