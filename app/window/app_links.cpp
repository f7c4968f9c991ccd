#include "app/window/app_links.h"

#include "app/models/app_log.h"
#include "app/pages/home/server_actions.h"
#include "app/profiles/app_link/app_link.h"
#include "app/shell/app.h"
#include "app/state/coroutine.h"
#include "app/ui_kit/ui_kit.h"
#include "app/window/main_window.h"

namespace kestrune::app {
namespace {

Future<void> whenStarted(QObject* context, const AppState& state) {
  const Promise<void> started;
  QObject* watcher = state.init.watch(context, [started](bool done) {
    if (done) started.complete();
  });
  return started.future().onDone(watcher, [watcher] { watcher->deleteLater(); });
}

Future<void> performAppLinkAction(App& app, const AppLink& link) {
  switch (link.kind) {
    case AppLinkKind::add:
    case AppLinkKind::installConfig:
      return app.profiles.importSubscriptionUrl(link.url);
    case AppLinkKind::module:
      return app.configs.installModule(link.url).onResult(&app.configs, [](const Status& outcome) {
        outcome ? showSuccessHud(AppStrings::addSuccess()) : showResultHud(outcome.error());
      });
    case AppLinkKind::connect:
      return app.setup.updateStatus(true);
    case AppLinkKind::disconnect:
      return app.setup.updateStatus(false);
    case AppLinkKind::toggle:
      return app.setup.toggleConnection();
    case AppLinkKind::updateSubs:
      return app.profiles.updateAllProfilesNow();
    case AppLinkKind::connectivityTest:
      return app.proxies.testAllProxyDelays();
    case AppLinkKind::route:
      link.scene ? app.state.appSetting.field(&AppSettingProps::sceneEnabled).set(true)
                 : switchRouting(app, link.mode.value_or(Mode::rule));
      break;
    case AppLinkKind::color:
      if (!link.colors.isEmpty())
        app.state.themeSetting.field(&ThemeProps::colors).set(link.colors);
      break;
  }
  return {};
}

}  // namespace

Future<void> handleAppLink(MainWindow* window, App& app, QString link) {
  printLog("onAppLink: " + loggableUrl(link));
  const std::optional<AppLink> parsed = parseAppLink(link);
  if (!parsed) co_return {};
  AWAIT(whenStarted(window, app.state));
  if (parsed->needsConfirmation()) {
    window->showMainWindow();
    const QString question = AppStrings::doYouWantToPass() + '\n' + shownUrl(parsed->url) + '\n' +
                             AppStrings::createProfile();
    const bool agreed = AWAIT(showAlert(question, {.title = AppStrings::addProfile()}));
    if (!agreed) co_return {};
  }
  co_return AWAIT_RESULT(runUiAction(performAppLinkAction(app, *parsed)));
}

}  // namespace kestrune::app
