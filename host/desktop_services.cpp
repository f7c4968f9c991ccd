#include "host/desktop_services.h"

#include <QCoreApplication>
#include <QFile>

#include "app/models/app_log.h"
#include "app/shell/app.h"
#include "app/state/worker.h"
#include "app/window/main_window.h"
#include "platform/desktop/link_schemes.h"

namespace kestrune::app {
namespace {

// At every start, so that moving the program repairs the links.
void registerUrlSchemes(QObject* context) {
  runInWorker([program = QCoreApplication::applicationFilePath()] {
    QFile logo(":/pictures/logo.svg");
    return platform::RegisterLinkSchemes(
        {"kestrune", "drovak", "corvane"}, program,
        logo.open(QIODevice::ReadOnly) ? logo.readAll() : QByteArray());
  }).onError(context, [](const Error& error) { logFailure("register link schemes", error); });
}

}  // namespace

void connectDesktopServices(App&, MainWindow& window) { registerUrlSchemes(&window); }

}  // namespace kestrune::app
