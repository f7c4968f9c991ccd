#include "app/desktop/system_proxy_manager.h"

#include <QFile>

#include "app/models/app_log.h"
#include "app/state/qt_text.h"
#include "platform/desktop/system_proxy.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

Status stopSystemProxy(const QString& notePath) {
  const Result<std::string> note = platform::ReadFile(toPath(notePath));
  if (!note) return note.error().Is(kErrNotExist) ? Status() : Fail(note.error());
  const Result<platform::SystemProxy> current = platform::ReadSystemProxy();
  if (!current && !current.error().Is(kErrUnsupported)) return Fail(current.error());
  const bool isOurs = current && current->enabled && current->host == "127.0.0.1" &&
                      toQString(*note).split(' ').contains(QString::number(current->port));
  if (isOurs) TRY(platform::ClearSystemProxy());
  QFile::remove(notePath);
  return {};
}

Status startSystemProxy(const QString& notePath, int port, int socksPort,
                        const QStringList& bypass) {
  if (port < 1 || port > 65535) return Fail("port {} is out of range", port);
  // First, and with the port before: the change may be cut short at any point.
  const QString before =
      toQString(platform::ReadFile(toPath(notePath)).value_or("")).section(' ', 0, 0);
  TRY(platform::WriteFile(toPath(notePath), fmt::format("{} {}", port, before)));
  const Status outcome = platform::SetSystemProxy(port, socksPort, bypass);
  if (outcome || !outcome.error().Is(kErrUnsupported)) return outcome;
  printLog(qformat("This desktop has no system proxy setting: set your programs' HTTP proxy to "
                   "127.0.0.1:{} or their SOCKS proxy to 127.0.0.1:{}",
                   port, socksPort),
           LogLevel::warning);
  return {};
}

}  // namespace

SystemProxyManager::SystemProxyManager(AppState& state, const AppPaths& paths)
    : m_notePath(paths.inSupport("system_proxy_port")) {
  m_watch = state.proxyState.watch(this, [this](const ProxyState& wanted) { apply(wanted); });
}

Future<void> SystemProxyManager::stop() {
  delete std::exchange(m_watch, nullptr);
  return apply({});
}

Future<void> SystemProxyManager::apply(const ProxyState& wanted) {
  return m_worker
      .run([wanted, note = m_notePath] {
        return wanted.isStart && wanted.systemProxy
                   ? startSystemProxy(note, wanted.port, wanted.socksPort, wanted.bassDomain)
                   : stopSystemProxy(note);
      })
      .onError(this, [](const Error& error) {
        printLog("update system proxy failed: " + toQString(error), LogLevel::warning);
      });
}

}  // namespace kestrune::app
