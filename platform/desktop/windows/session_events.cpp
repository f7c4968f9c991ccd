#include "platform/desktop/session_events.h"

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
  Listen(context, WM_ENDSESSION, [callback](WPARAM ending, LPARAM, LRESULT& result) {
    if (ending) callback();
    result = 0;
    return true;
  });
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
