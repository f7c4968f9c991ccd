/*
 * Carries an update from the check to the hand-over as one chain of coroutines: the checker is
 * asked, the offer is shown, the package is downloaded and opened, and the app quits. An optional
 * offer is made once, whatever comes of it. A forced one returns after each refusal or failure
 * until a package has been opened. The running flag covers the whole chain, so two offers never
 * overlap.
 */
#include "app/window/update_offer.h"

#include <QDesktopServices>

#include "app/models/app_log.h"
#include "app/models/usage_events.h"
#include "app/shell/app.h"
#include "app/state/coroutine.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/indicators.h"
#include "app/ui_kit/ui_kit.h"
#include "app/window/main_window.h"
#include "app/window/tray.h"
#include "base/build_settings.h"
#include "platform/desktop/installation.h"

namespace kestrune::app {
namespace {

Future<bool> showUpdateMessage(const QString& text) {
  return showAlert(text, {.title = AppStrings::checkForUpdate(), .showCancel = false});
}

}  // namespace

UpdateOffer::UpdateOffer(App& app, MainWindow& window, UpdateChecker& checker)
    : m_app(app), m_window(window), m_checker(checker) {}

void UpdateOffer::checkForUpdates(bool interactive) {
  if (std::exchange(m_checkRunning, true)) return;
  if (interactive) reportUsageEvent("关于", "检查更新");
  runUiAction(runCheck(interactive)).onDone(this, [this] { m_checkRunning = false; });
}

Future<void> UpdateOffer::runCheck(bool interactive) {
  const auto update =
      AWAIT_RESULT(m_checker.checkVersions(toQString(build::kVersion), platform::PackageKeys()));
  // Two layers: the result tells whether the check worked, and the optional inside it whether
  // there is an update to offer.
  if (update && *update) {
    AWAIT(offerUpdate(**update, interactive));
  } else if (interactive) {
    AWAIT(showUpdateMessage(update ? AppStrings::alreadyLatestVersion()
                                   : AppStrings::checkUpdateFailed()));
  } else if (!update) {
    printLog("checkForUpdate: no reachable host", LogLevel::warning);
  }
  co_return {};
}

// `info` is taken by value so that the coroutine owns it: `report` and the loop still use it after
// each suspension.
Future<void> UpdateOffer::offerUpdate(UpdateInfo info, bool interactive) {
  const auto report = [&info](const char* action) {
    reportUsageEvent("更新", action + info.latest);
  };
  if (info.forced) m_window.tray().setForcedUpdatePending();
  do {
    if (!interactive) {
      // A check nobody asked for may find the window hidden, so it is brought up before each round
      // of the offer.
      m_window.showMainWindow();
      AWAIT(delay(std::chrono::milliseconds(300)));
    }
    report(info.forced ? "强制更新-" : "提醒更新-");
    const std::optional<bool> wanted = AWAIT(ask(info));
    // False means cancelled and nothing means closed. `continue` jumps to the loop's condition, so
    // a forced update is offered again and an optional one ends here.
    if (wanted != true) {
      if (!info.forced) report(wanted ? "取消-" : "关闭弹窗-");
      continue;
    }
    report("确认下载-");
    const Status installing = AWAIT_RESULT(install(info));
    // Without this a forced update would be offered again while the app is quitting.
    if (installing) break;
    printLog("update download failed: " + toQString(installing.error()), LogLevel::warning);
    AWAIT(showUpdateMessage(AppStrings::checkUpdateFailed()));
  } while (info.forced);
  co_return {};
}

Future<std::optional<bool>> UpdateOffer::ask(const UpdateInfo& info) {
  // The buttons and the alert's destruction all complete this promise, and the first answer is the
  // one that counts.
  const Promise<std::optional<bool>> answer;
  std::vector<AlertAction> actions;
  if (!info.forced)
    actions.push_back({"alert_cancel", AppStrings::cancel(), [answer] { answer.complete(false); }});
  actions.push_back(
      {"alert_confirm", AppStrings::goDownload(), [answer] { answer.complete(true); }, true});
  // Without a version the text is the changelog alone; without a changelog, trimmed() drops the
  // blank lines left after the version.
  const QString text = (info.latest.isEmpty() ? "" : "v" + info.latest + "\n\n") + info.changelog;
  QWidget* alert = showAlertView(
      AppStrings::newVersionFound(),
      new Label(text.trimmed(), {.size = 13, .alignment = Qt::AlignHCenter, .wrap = true}),
      std::move(actions), !info.forced);
  // Queued, so that the button that closed it is heard first.
  connect(
      alert, &QObject::destroyed, this, [answer] { answer.complete(std::nullopt); },
      Qt::QueuedConnection);
  return answer.future();
}

Future<void> UpdateOffer::install(UpdateInfo info) {
  // Shared, because the bar and the download callback each need it and neither is sure to outlive
  // the other.
  const auto progress = std::make_shared<Observable<double>>();
  const QPointer<QWidget> dialog =
      showAlertView(AppStrings::updateDownloading(),
                    new ProgressBar([progress] { return progress->get(); }), {}, false);
  const QString folder =
      m_app.paths.downloads.isEmpty() ? m_app.paths.support : m_app.paths.downloads;
  const Result<QString> package = AWAIT_RESULT(
      m_checker.downloadInstaller(info, folder, [progress](double done) { progress->set(done); }));
  // The dialog may have been destroyed during the download, which empties the QPointer. It is
  // closed before the result is looked at, so that it is gone when a failure is reported.
  if (dialog) closeDialog(dialog);
  if (!package) co_return Fail(package.error());
  // The app quits only once the desktop has accepted the package; otherwise the error goes back to
  // offerUpdate, which tells the user.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(*package)))
    co_return Fail("nothing opens {}", *package);
  m_window.quitApp();
  co_return {};
}

}  // namespace kestrune::app
