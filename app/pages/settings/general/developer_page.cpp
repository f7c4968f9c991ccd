/*
 * Offers the developer mode switch, a test message, a batch of random log entries, and the
 * clearing or pruning of stored data. Clearing and pruning are passed to runUiAction as tasks, and
 * of the actions only clearing asks for confirmation first.
 */
#include "app/pages/settings/general/developer_page.h"

#include <QRandomGenerator>

#include "app/models/usage_events.h"
#include "app/shell/app.h"
#include "app/shell/store_actions.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

QString randomTestText() {
  constexpr QStringView kAlphanumerics =
      u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kFirstIdeograph = 0x4E00;
  constexpr int kLastIdeograph = 0x9FA5;
  QRandomGenerator& random = *QRandomGenerator::global();
  // The upper bound is left out, so the length is 20 to 200. The text starts uninitialized, which
  // works because the loop writes each character.
  QString text(random.bounded(20, 201), Qt::Uninitialized);
  for (QChar& character : text) {
    // Each character is an ideograph or an alphanumeric with even chances, so the text mixes
    // scripts. The + 1 lets the last ideograph be drawn too.
    character = random.bounded(2) == 0 ? QChar(random.bounded(kFirstIdeograph, kLastIdeograph + 1))
                                       : kAlphanumerics[random.bounded(kAlphanumerics.size())];
  }
  return text;
}

void runLogsTest(AppState& state) {
  // Collects the entries, numbered from [0] to [999], so that the logs change in a single update
  // and not in a thousand.
  QList<Log> entries;
  for (int n = 0; n < 1000; ++n)
    entries.append({.payload = '[' + QString::number(n) + ']' + randomTestText()});
  state.logs.update([&](FixedList<Log>& logs) { logs.add(entries); });
}

}  // namespace

DeveloperPage::DeveloperPage(App& app) : TablePage(AppStrings::developerMode()) {
  section()
      .toggle("developer_mode", AppStrings::developerMode(),
              app.state.appSetting.field(&AppSettingProps::developerMode))
      .reports("开发者", "开发者模式");

  TableSection& rows = section(AppStrings::options());
  rows.row("developer_message_test", AppStrings::messageTest())
      .reports("开发者", "消息测试")
      .onTap([] { showResultHud(AppStrings::messageTestTip()); });
  rows.row("developer_logs_test", AppStrings::logsTest())
      .reports("开发者", "日志测试")
      .onTap([&app] { runLogsTest(app.state); });
  rows.row("developer_clear_data", AppStrings::clearData())
      .reports("开发者", "清除数据")
      .onTap([&app] {
        // The app and not the page is the context here, so a confirmed clearing goes ahead even if
        // the page has been closed.
        showAlert(AppStrings::confirmClearAllData(), {.destructive = true})
            .then(&app, [&app](bool confirmed) {
              if (confirmed) runUiAction(clearAllData(app), /*silent=*/false);
            });
      });
  rows.row("developer_prune_cache", AppStrings::pruneCache())
      .reports("开发者", "清理缓存")
      .onTap([&app] { runUiAction(pruneStaleFiles(app), /*silent=*/false); });
}

}  // namespace kestrune::app
