#include "platform/desktop/session_events.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include "platform/desktop/windows/message_window.h"

namespace kestrune::platform {
namespace {

LRESULT Tell(UINT message, WPARAM word) {
  return SendMessageW(MessageWindow::Shared().handle(), message, word, 0);
}

// As Windows tells them to every top-level window, the app's hidden one among them.
TEST(SessionEvents, PowerAndSessionMessagesReachTheirWatchersWhileTheyLive) {
  std::vector<bool> sleeping;
  int ended = 0;
  {
    QObject context;
    WatchSleep(&context, [&](bool now) { sleeping.push_back(now); });
    WatchTermination(&context, [&] { ++ended; });
    Tell(WM_POWERBROADCAST, PBT_APMSUSPEND);
    Tell(WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE);
    Tell(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC);
    EXPECT_EQ(sleeping, (std::vector{true, false}));

    EXPECT_EQ(Tell(WM_QUERYENDSESSION, 0), TRUE) << "the session may end";
    EXPECT_EQ(ended, 0);
    Tell(WM_ENDSESSION, FALSE);
    EXPECT_EQ(ended, 0) << "the end was called off";
    Tell(WM_ENDSESSION, TRUE);
    Tell(WM_CLOSE, 0);
    EXPECT_EQ(ended, 2);
  }
  Tell(WM_POWERBROADCAST, PBT_APMSUSPEND);
  Tell(WM_CLOSE, 0);
  EXPECT_EQ(sleeping.size(), 2u);
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(IsWindow(MessageWindow::Shared().handle())) << "closing it only asks the app";
}

// Windows ends the process once the end of the session is answered, and Qt quits its event loop
// when its own windows hear of it.
TEST(SessionEvents, TheProgramsEndRunsBeforeTheSessionsEndIsAnswered) {
  const std::function<void()> tellings[] = {
      [] { Tell(WM_ENDSESSION, TRUE); },
      [] { QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"); }};
  for (const std::function<void()>& tell : tellings) {
    auto* context = new QObject();
    bool ended = false;
    // As the app's own end, which takes a moment and then ends the process.
    WatchTermination(context, [&] {
      QTimer::singleShot(100, [&] {
        ended = true;
        delete context;
      });
    });
    tell();
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace kestrune::platform
