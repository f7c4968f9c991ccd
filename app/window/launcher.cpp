#include "app/window/launcher.h"

#include <QCloseEvent>
#include <QTimer>

#include "app/models/app_log.h"
#include "app/state/coroutine.h"
#include "app/ui_kit/navigator.h"
#include "app/ui_kit/ui_kit.h"
#include "app/window/app_links.h"
#include "app/window/startup_failure_page.h"

namespace kestrune::app {
namespace {

class FailureWindow final : public Stage {
 public:
  explicit FailureWindow(Callback onClose) : m_onClose(std::move(onClose)) {
    dressAsAppWindow(*this);
  }

 protected:
  void closeEvent(QCloseEvent*) override { m_onClose(); }

 private:
  Callback m_onClose;
};

}  // namespace

Launcher::Launcher(const AppPaths& paths, std::function<void(int)> exit)
    : m_app(paths), m_exit(std::move(exit)) {}

Launcher::~Launcher() = default;

Future<void> Launcher::launch(QStringList arguments) {
  // A link may come while the settings are still loading.
  const Promise<void> windowExists;
  connect(&m_app.instance, &SingleInstance::secondStart, this,
          [this, ready = windowExists.future()](const QStringList& handedOver) {
            ready.then(this, [=, this] {
              handedOver.isEmpty() ? m_window->showMainWindow() : handleArguments(handedOver);
            });
          });

  const Status loaded = AWAIT_RESULT(m_app.load());
  if (!loaded && loaded.error().Is(kErrAlreadyRunning)) {
    if (const Status handedOver = m_app.instance.handOver(arguments); !handedOver)
      logFailure("hand over", handedOver.error());
    m_exit(0);
  } else if (!loaded) {
    explainFailure(loaded.error());
  }
  if (!loaded) co_return loaded;

  m_window = std::make_unique<MainWindow>(m_app, [this] { m_exit(0); });
  m_window->launch();
  windowExists.complete();
  QTimer::singleShot(0, this, [this] { m_app.start(); });
  handleArguments(arguments);
  co_return {};
}

void Launcher::handleArguments(const QStringList& arguments) {
  for (const QString& argument : arguments) handleAppLink(m_window.get(), m_app, argument);
}

Future<void> Launcher::explainFailure(Error error) {
  logFailure("start-up", error);
  // A system proxy that a crash left behind points at a core that is gone; with no window to
  // clear it, the desktop would stay without a network while this is read, and after.
  if (m_app.instance.isHeld())
    m_systemProxy = std::make_unique<SystemProxyManager>(m_app.state, m_app.paths);
  setTheme(Theme({}, m_app.state.systemBrightness.peek() == Brightness::dark));
  m_failureWindow = std::make_unique<FailureWindow>([this] { m_exit(1); });
  m_failureWindow->setContent(new Navigator(new StartupFailurePage(error)));
  m_failureWindow->show();
  if (!error.Is(kErrPreferencesCorrupt)) co_return {};

  const bool clear = AWAIT(showAlert(AppStrings::cacheCorrupt()));
  if (clear) AWAIT(runUiAction(Future<void>(m_app.preferences.setAside()), false));
  m_exit(0);
  co_return {};
}

}  // namespace kestrune::app
