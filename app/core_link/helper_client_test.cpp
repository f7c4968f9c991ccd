/*
 * Runs the helper client, the launchers and the TUN set-up against a scripted HTTP server inside
 * the test program. A test stores raw replies in the server's `answers` by request target, awaits
 * a call, and then compares the outcome, the logged lines or the requests that arrived. Clients on
 * port 1 of the loopback address play the part of a service that is not there. The later tests go
 * up a layer at a time, from the client's own answers to the fallback to a direct start, the stop
 * of a session and the authorisation of TUN mode.
 */
#include "app/core_link/helper_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "app/core_link/helper_launchers.h"
#include "app/core_link/helper_setup.h"
#include "app/models/app_log.h"
#include "app/state/qt_text.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/scripted_http_server.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::await;
using test::ScriptedHttpServer;

const std::string kDigest(64, 'a');
// Thirty-two hex digits make the 128 bits that start() asks for. A letter is used so that
// toUpper() gives an ID that must be refused.
const QString kSession(32, 'b');

// Without the mark a 200 is refused for its protocol. The number in the header has to equal
// kHelperProtocol, or the marked replies would be refused as well.
QByteArray answer(int status, const QByteArray& body, bool marked = true) {
  return ScriptedHttpServer::response(body, status,
                                      marked ? "x-kestrune-helper-protocol: 6\r\n" : "");
}

// The members are built before the constructor's body runs, so `client_` exists before the
// manifest is written. The tests therefore rely on the digest being read at a later call and not
// when the client is constructed.
class HelperClient : public testing::Test {
 protected:
  HelperClient() { folder_.Write("manifest.json", R"({"coreSha256": ")" + kDigest + "\"}"); }

  QString folder() const { return toQString(folder_.path().string()); }
  // The query is part of the key, so the scripted reply is found only if the client sent the
  // digest that the manifest names.
  QByteArray pingTarget() const { return QByteArray("/ping?coreSha256=") + kDigest.c_str(); }
  WindowsHelperReadiness ping(std::optional<std::chrono::milliseconds> timeout = {}) {
    return test::Must(await(client_.ping(timeout)));
  }

  test::TempDir folder_;
  ScriptedHttpServer server_;
  WindowsHelperClient client_{folder(), server_.url("")};
};

TEST_F(HelperClient, JudgesThePing) {
  // The service names itself; case and slashes are the system's business.
  QString path = client_.expectedServicePath().toUpper();
  path.replace('\\', '/');
  // What the user is told of a helper that is missing, of another protocol, or that has another
  // core.
  QStringList logged;
  // Declared after `logged`, so it is destroyed first, while the list that the callback writes to
  // still exists.
  QObject receiver;
  // Lines that earlier tests logged are still on their way.
  QCoreApplication::sendPostedEvents();
  setLogReceiver(&receiver, [&](const Log& line) { logged << line.payload; });
  // An empty reason stands for a ping that logs nothing. The fourth reply has no protocol mark and
  // must still be reported as a digest mismatch, so that code has to be judged before the protocol
  // is; the unmarked 200 above it shows the protocol failure by itself.
  const struct {
    QByteArray answer;
    WindowsHelperReadiness expected;
    QString reason;
  } cases[] = {
      {answer(200, path.toUtf8()), WindowsHelperReadiness::ready, ""},
      {answer(200, "C:\\elsewhere\\KestruneHelperService.exe"), WindowsHelperReadiness::notReady,
       "helper executable path mismatch"},
      {answer(200, path.toUtf8(), false), WindowsHelperReadiness::notReady,
       "helper protocol mismatch: null"},
      {answer(409, R"({"code": "coreSha256Mismatch"})", false), WindowsHelperReadiness::notReady,
       "Helper Core SHA256 mismatch"},
      {answer(409, "{}"), WindowsHelperReadiness::notReady,
       "helper could not access the Core executable"},
      {answer(500, "{}"), WindowsHelperReadiness::notReady,
       "helper ping returned HTTP 500 (protocol 6)"},
  };
  for (const auto& [reply, expected, reason] : cases) {
    server_.answers[pingTarget()] = reply;
    logged.clear();
    EXPECT_EQ(ping(), expected) << reply.toStdString();
    // Lines reach the receiver through the event loop.
    if (!reason.isEmpty()) {
      EXPECT_TRUE(test::eventually([&] { return !logged.isEmpty(); }));
    }
    // The join shows each line that has arrived: a second one would follow a '|' and fail the
    // comparison.
    EXPECT_EQ(logged.join('|'), reason.isEmpty() ? "" : "[APP] " + reason) << reply.toStdString();
  }
  WindowsHelperClient nobody(folder(), "http://127.0.0.1:1");
  logged.clear();
  EXPECT_EQ(test::Must(await(nobody.ping())), WindowsHelperReadiness::notReady);
  EXPECT_TRUE(test::eventually([&] { return !logged.isEmpty(); }));
  EXPECT_TRUE(logged.join('|').startsWith("[APP] helper ping failed: "))
      << logged.join('|').toStdString();
}

TEST_F(HelperClient, PingsNothingWithoutAManifestOrTime) {
  EXPECT_EQ(ping(std::chrono::milliseconds(0)), WindowsHelperReadiness::notReady);
  EXPECT_TRUE(server_.requests.isEmpty());
  for (const std::string& manifest :
       {R"({"coreSha256": ")" + std::string(64, 'A') + "\"}",
        R"({"coreSha256": ")" + std::string(63, 'a') + "\"}", std::string(R"({"coreSha256": 5})"),
        std::string("not json")}) {
    folder_.Write("manifest.json", manifest);
    // A new client for each manifest, so that no digest held from an earlier one can answer for
    // it.
    WindowsHelperClient fresh(folder(), server_.url(""));
    EXPECT_EQ(test::Must(await(fresh.ping())), WindowsHelperReadiness::manifestMissing) << manifest;
  }
  // Neither the ping without time nor the four bad manifests may reach the server.
  EXPECT_TRUE(server_.requests.isEmpty());
}

TEST_F(HelperClient, GivesUpOnAServiceThatIsNotThereOrTooSlow) {
  WindowsHelperClient nobody(folder(), "http://127.0.0.1:1");
  EXPECT_EQ(test::Must(await(nobody.ping())), WindowsHelperReadiness::notReady);
  server_.answers[pingTarget()] = {};  // never answers
  EXPECT_EQ(ping(std::chrono::milliseconds(300)), WindowsHelperReadiness::notReady);
}

// Puts code and message into one string, so that a table row can state the whole failure. "ok"
// says only that there was a result, not what it holds.
template <typename T>
QString codeOf(const HelperOutcome<T>& outcome) {
  const auto* failed = std::get_if<WindowsHelperException>(&outcome);
  return failed != nullptr ? failed->code + ": " + failed->message : "ok";
}

TEST_F(HelperClient, ChecksStartAndStopAnswers) {
  EXPECT_EQ(codeOf(test::Must(await(client_.start("pipe", kSession.toUpper())))),
            "invalidSessionId: Core session ID must be 128-bit lowercase hexadecimal");
  EXPECT_TRUE(server_.requests.isEmpty());

  // A 200 counts only with a usable body: a pid of 0 is refused although the session ID matches.
  // Another success status such as 202 is a failure too. A 409 passes the helper's own code and
  // message on, while the 500 with a body that is not JSON becomes the client's general transport
  // error.
  const struct {
    QByteArray reply;
    QString expected;
  } starts[] = {
      {answer(200, R"({"sessionId": ")" + kSession.toUtf8() + R"(", "pid": 7})"), "ok"},
      {answer(200, R"({"sessionId": ")" + kSession.toUtf8() + R"(", "pid": 0})"),
       "invalidResponse: Helper returned an invalid start response"},
      {answer(200, "[]"), "invalidResponse: Helper returned an invalid start response"},
      {answer(202, "{}"), "unexpectedStatus: Helper start returned HTTP 202"},
      {answer(409, R"({"code": "coreVerificationFailed", "message": "changed"})"),
       "coreVerificationFailed: changed"},
      {answer(500, "oops"), "transportError: Helper start request failed"},
  };
  for (const auto& [reply, expected] : starts) {
    server_.answers["/start"] = reply;
    EXPECT_EQ(codeOf(test::Must(await(client_.start("pipe", kSession)))), expected)
        << reply.toStdString();
  }

  // A false `stopped` is still a success when the reason is "notRunning", as no core is left to
  // stop. A reason beside a true `stopped` makes the answer invalid. A 409 that has only a reason
  // gives that reason as the code, with the client's own message.
  const struct {
    QByteArray reply;
    QString expected;
  } stops[] = {
      {answer(200, R"({"sessionId": ")" + kSession.toUtf8() + R"(", "stopped": true})"), "ok"},
      {answer(200, R"({"sessionId": ")" + kSession.toUtf8() +
                       R"(", "stopped": false, "reason": "notRunning"})"),
       "ok"},
      {answer(200,
              R"({"sessionId": ")" + kSession.toUtf8() + R"(", "stopped": true, "reason": "x"})"),
       "invalidResponse: Helper returned an invalid stop response"},
      {answer(409, R"({"reason": "sessionBusy"})"),
       "sessionBusy: Helper refused to stop the requested Core session"},
      {answer(409, R"({"code": "x", "message": "y"})"), "x: y"},
  };
  for (const auto& [reply, expected] : stops) {
    server_.answers["/stop"] = reply;
    EXPECT_EQ(codeOf(test::Must(await(client_.stop(kSession)))), expected) << reply.toStdString();
  }
  WindowsHelperClient nobody(folder(), "http://127.0.0.1:1");
  EXPECT_EQ(codeOf(test::Must(await(nobody.stop(kSession)))),
            "transportError: Unable to stop Core through Helper");
}

// Records the starts that it is asked for, and fails them.
class RecordingLauncher final : public CoreLauncher {
 public:
  Future<std::shared_ptr<CoreSession>> start(const QString& address,
                                             const QString& sessionId) override {
    starts << address + " " + sessionId;
    return Fail("direct start");
  }
  QStringList starts;
};

TEST_F(HelperClient, FallsBackToADirectStartOnlyWhenTheHelperCouldNotStartTheCore) {
  for (const auto& [code, fallsBack] :
       {std::pair{"coreVerificationFailed", true}, std::pair{"processLaunchFailed", true},
        std::pair{"sessionBusy", false}}) {
    // Otherwise the stop of an earlier round would satisfy the check at the end of this one.
    server_.requests.clear();
    server_.answers["/start"] =
        answer(409, QByteArray(R"({"code": ")") + code + R"(", "message": "no"})");
    server_.answers["/stop"] = answer(200, "{}");
    auto direct = std::make_unique<RecordingLauncher>();
    // Taken before the launcher becomes the owner; it stays valid because `launcher` lives until
    // the round ends.
    RecordingLauncher& recorded = *direct;
    const auto launcher =
        makeFallbackCoreLauncher(makeHelperCoreLauncher(client_), std::move(direct));
    const Result<std::shared_ptr<CoreSession>> session = await(launcher->start("pipe", kSession));
    // The recorder fails as well, so the start fails in all three rounds and only `starts` tells
    // whether the direct launcher was asked.
    ASSERT_FALSE(session);
    EXPECT_EQ(recorded.starts, fallsBack ? QStringList{"pipe " + kSession} : QStringList{}) << code;
    // A failed start is always followed by a stop of the same session.
    EXPECT_TRUE(server_.requests.join().contains("POST /stop")) << code;
  }
}

// A helper that was stopped, removed or restarted can no longer stop the core that it started,
// which its pipe's close ends anyway: once that core is gone its session is over, or every later
// start, direct ones too, would wait for a helper that may never answer again.
TEST_F(HelperClient, AHelperCoreThatIsGoneNeedsNoHelperToStop) {
  // The first pid fits the int that the session casts it to and stands for a process that is not
  // there. The second is the test's own, which is certain to be running.
  for (const auto& [pid, gone] : {std::pair{qint64{2147483644}, true},
                                  std::pair{QCoreApplication::applicationPid(), false}}) {
    auto helper = std::make_unique<ScriptedHttpServer>();
    helper->answers["/start"] = answer(200, R"({"sessionId": ")" + kSession.toUtf8() +
                                                R"(", "pid": )" + QByteArray::number(pid) + "}");
    WindowsHelperClient client(folder(), helper->url(""));
    const auto launcher = makeHelperCoreLauncher(client);
    const std::shared_ptr<CoreSession> session =
        test::Must(await(launcher->start("pipe", kSession)));
    helper.reset();
    // With the server gone the stop request fails, and the session watches the pid instead. The
    // missing process is noticed at a poll within the two-second limit, which gives a confirmed
    // stop that the helper did not accept; the running one outlasts the limit, and the stop fails.
    const Result<CoreStopResult> stopped = await(session->stop());
    if (gone) {
      EXPECT_EQ(test::Must(stopped), (CoreStopResult{.accepted = false, .confirmed = true}));
    } else {
      EXPECT_FALSE(stopped) << "a core that still runs was given up";
    }
  }
}

TEST_F(HelperClient, AuthorisesTunOnlyWithAReadyHelper) {
  AppState state;
  Notices notices;
  int installs = 0;
  bool launch = false;
  HelperSetup setup(state, notices, client_, folder(),
                    [&](const QString&, const QString& argument) {
                      EXPECT_EQ(argument, "install");
                      ++installs;
                      return launch;
                    });
  QString path = client_.expectedServicePath();

  // Not there, and the installation can't be launched.
  EXPECT_TRUE(test::Must(await(setup.ensureTunAuthorization(true))));
  // The call gave true and yet TUN mode is not authorised: true only means that the core need not
  // be restarted.
  EXPECT_EQ(state.authorizedTunEnable.peek(), TunAuthorizationState::unauthorized);
  EXPECT_EQ(installs, 1);
  // Asked only while nothing has been decided.
  EXPECT_TRUE(test::Must(await(setup.ensureTunAuthorization(true))));
  EXPECT_EQ(installs, 1);

  // Installed now, and up a moment later: the core must be started again through it.
  state.authorizedTunEnable.set(TunAuthorizationState::none);
  launch = true;
  // The first ping comes before the service is up and leads to the installation. A later ping of
  // the wait then finds it, within the six seconds that the wait has by default.
  QTimer::singleShot(1200, [&] { server_.answers[pingTarget()] = answer(200, path.toUtf8()); });
  EXPECT_FALSE(test::Must(await(setup.ensureTunAuthorization(true))));
  EXPECT_EQ(state.authorizedTunEnable.peek(), TunAuthorizationState::authorized);

  // Ready already: nothing to install.
  state.authorizedTunEnable.set(TunAuthorizationState::none);
  EXPECT_TRUE(test::Must(await(setup.ensureTunAuthorization(true))));
  EXPECT_EQ(state.authorizedTunEnable.peek(), TunAuthorizationState::authorized);
  // One launch that failed and one that worked; the helper that was ready added none.
  EXPECT_EQ(installs, 2);
  EXPECT_TRUE(test::Must(await(setup.ensureTunAuthorization(false))));
}

TEST_F(HelperClient, WaitsForReadinessWithinItsBudget) {
  AppState state;
  Notices notices;
  HelperSetup setup(state, notices, client_, folder(),
                    [](const QString&, const QString&) { return true; });
  EXPECT_FALSE(test::Must(await(setup.waitForHelperReady(std::chrono::milliseconds(1500)))));
  const int pings = static_cast<int>(server_.requests.size());
  // With 1500 ms and gaps of 1000 ms, quick failures put pings at about 0 and 1000 ms; the next
  // gap is cut to the 500 ms left and the budget is then spent. The upper bound leaves room for a
  // timer that fires a little early.
  EXPECT_GE(pings, 1);
  EXPECT_LE(pings, 3);
}

}  // namespace
}  // namespace kestrune::app
