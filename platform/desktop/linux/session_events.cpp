#include "platform/desktop/session_events.h"

#include <signal.h>
#include <sys/eventfd.h>

#include <QSocketNotifier>

#include "platform/desktop/linux/bus_signal.h"

namespace kestrune::platform {
namespace {

constinit int termination_event = -1;

void WatchLoginManager(QObject* context, const char* name, std::function<void(bool)> callback) {
  new BusSignal(context, "org.freedesktop.login1", "/org/freedesktop/login1",
                "org.freedesktop.login1.Manager", name, [callback](const QVariantList& arguments) {
                  callback(arguments.value(0).toBool());
                });
}

}  // namespace

void WatchSleep(QObject* context, std::function<void(bool)> callback) {
  WatchLoginManager(context, "PrepareForSleep", std::move(callback));
}

void WatchMemoryPressure(QObject* context, std::function<void()> callback) {
  const QString monitor = "org.freedesktop.LowMemoryMonitor";
  new BusSignal(context, monitor, "/org/freedesktop/LowMemoryMonitor", monitor, "LowMemoryWarning",
                [callback](const QVariantList&) { callback(); });
}

void WatchTermination(QObject* context, std::function<void()> callback) {
  WatchLoginManager(context, "PrepareForShutdown", [callback](bool starting) {
    if (starting) callback();
  });

  if (termination_event < 0) termination_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (termination_event < 0) return;
  QObject::connect(new QSocketNotifier(termination_event, QSocketNotifier::Read, context),
                   &QSocketNotifier::activated, context, [callback] {
                     if (eventfd_t count; eventfd_read(termination_event, &count) == 0) callback();
                   });
  // Once: a second signal ends the process at once, as the impatient expect.
  struct sigaction action {};
  action.sa_handler = [](int) { eventfd_write(termination_event, 1); };
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace kestrune::platform
