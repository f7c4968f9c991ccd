#include "platform/desktop/session_events.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <QWinEventNotifier>

#include "platform/desktop/windows/message_window.h"

namespace kestrune::platform {
namespace {

// The handler lives as long as the context.
void Listen(QObject* context, UINT message, MessageWindow::Handler handler) {
  const int id = MessageWindow::Shared().Add(message, std::move(handler));
  QObject::connect(context, &QObject::destroyed, [id] { MessageWindow::Shared().Remove(id); });
}

// What the session's end leaves the program: Windows offers to end a program that keeps it
// waiting longer.
constexpr std::chrono::seconds kEndingLimit{5};

// Windows ends the process once it has been told that the session ends, and Qt, told through its
// own windows, quits its event loop. So the program's end runs here, under the message, until the
// program ends the process, the context goes or the time is up.
void EndBeforeAnswering(QObject* context, const std::function<void()>& callback) {
  const QPointer<QObject> alive = context;
  // Each ends the wait for events.
  const QMetaObject::Connection gone = QObject::connect(
      context, &QObject::destroyed, [] { QAbstractEventDispatcher::instance()->interrupt(); });
  QTimer wake;
  wake.callOnTimeout([] { QAbstractEventDispatcher::instance()->interrupt(); });
  wake.start(kEndingLimit);
  callback();
  const QDeadlineTimer limit(kEndingLimit);
  while (alive != nullptr && !limit.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  QObject::disconnect(gone);
}

QPointer<QObject> console_context;
std::function<void()> console_callback;

// On a thread of the system's: the work moves to the UI thread.
BOOL WINAPI OnConsoleEvent(DWORD) {
  if (console_context == nullptr) return FALSE;
  QMetaObject::invokeMethod(console_context, console_callback, Qt::QueuedConnection);
  return TRUE;
}

}  // namespace

void WatchSleep(QObject* context, std::function<void(bool)> callback) {
  Listen(context, WM_POWERBROADCAST, [callback](WPARAM event, LPARAM, LRESULT& result) {
    if (event == PBT_APMSUSPEND) callback(true);
    if (event == PBT_APMRESUMEAUTOMATIC) callback(false);
    result = TRUE;
    return event == PBT_APMSUSPEND || event == PBT_APMRESUMEAUTOMATIC;
  });
}

// The session's end asks first and then tells; the program ends on being told. Windows also asks a
// program to end by closing its windows.
void WatchTermination(QObject* context, std::function<void()> callback) {
  Listen(context, WM_QUERYENDSESSION, [](WPARAM, LPARAM, LRESULT& result) {
    result = TRUE;
    return true;
  });
  Listen(context, WM_ENDSESSION, [context, callback](WPARAM ending, LPARAM, LRESULT& result) {
    if (ending) EndBeforeAnswering(context, callback);
    result = 0;
    return true;
  });
  // Where Qt's windows hear of the end first.
  if (QCoreApplication::instance() != nullptr)
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context,
                     [context, callback] { EndBeforeAnswering(context, callback); });
  Listen(context, WM_CLOSE, [callback](WPARAM, LPARAM, LRESULT& result) {
    callback();
    result = 0;
    return true;
  });
  console_context = context;
  console_callback = callback;
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

// The system's signal stays set while memory is low, so it is heard once a minute at most.
void WatchMemoryPressure(QObject* context, std::function<void()> callback) {
  const HANDLE low = CreateMemoryResourceNotification(LowMemoryResourceNotification);
  if (low == nullptr) return;
  auto* notifier = new QWinEventNotifier(low, context);
  QObject::connect(notifier, &QObject::destroyed, [low] { CloseHandle(low); });
  QObject::connect(notifier, &QWinEventNotifier::activated, context, [notifier, callback] {
    notifier->setEnabled(false);
    QTimer::singleShot(60'000, notifier, [notifier] { notifier->setEnabled(true); });
    callback();
  });
}

}  // namespace kestrune::platform
