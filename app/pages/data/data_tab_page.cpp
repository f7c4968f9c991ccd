/*
 * Builds the Data tab as sections of rows for logs, nodes and statistics. A row opens a page,
 * opens a switch bound to an app setting, or starts a node action. Node actions are coroutines
 * that wait for the user's choice or the exported lines, then show the outcome in a HUD. Import
 * and deletion hand their work to the NodeTransfer and finish without waiting for it, so their
 * outcome is told through the app's profiles and not through the page.
 */
#include "app/pages/data/data_tab_page.h"

#include "app/l10n/app_strings.h"
#include "app/models/usage_events.h"
#include "app/pages/data/connections_page.h"
#include "app/pages/data/log_list_page.h"
#include "app/pages/data/statistics_pages.h"
#include "app/state/coroutine.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

// The callback holds the app itself, not the page or the constructor's parameter, so it can run
// long after this constructor has returned.
DataTabPage::DataTabPage(App& app)
    : TablePage(AppStrings::dataTab()),
      m_app(app),
      m_nodes(app.state, app.profiles, app.paths,
              [&app] { app.setup.applyProfileDebounced({.quiet = true}); }) {
  addLogsSection();
  addNodesSection();

  TableSection& rows = section(AppStrings::dataStatistics());
  rows.row("data_connections", AppStrings::connections())
      .icon(Icon::wifi)
      .reports("数据", "连接")
      .opens<ConnectionsPage>(app);
  rows.row("data_statistics", AppStrings::dataStatistics())
      .icon(Icon::pulse)
      .reports("数据", "统计")
      .opens<StatisticsPage>(app);
}

void DataTabPage::addLogsSection() {
  const Binding<LogAutoDelete> age = m_app.state.appSetting.field(&AppSettingProps::logAutoDelete);
  // The setting stores an age while the switch needs a bool, so every age but off reads as on.
  // Switching off forgets the age: a different one, switched off and on again, comes back as
  // sevenDays.
  const Binding<bool> autoDelete(
      [age] { return age.get() != LogAutoDelete::off; },
      [age](bool on) { age.set(on ? LogAutoDelete::sevenDays : LogAutoDelete::off); });

  TableSection& rows = section(AppStrings::logs());
  rows.row("data_auto_delete", AppStrings::autoDelete())
      .icon(Icon::truck)
      .detail([autoDelete] { return enabledText(autoDelete.get()); })
      .reports("数据", "自动删除")
      .opens([autoDelete] {
        return switchOptionPage(AppStrings::autoDelete(), autoDelete,
                                {.footer = AppStrings::autoDeleteHint(),
                                 .usageCategory = "数据",
                                 .usageAction = "自动删除"});
      });
  rows.row("data_proxy_logs", AppStrings::proxies())
      .icon(Icon::layers)
      .reports("数据", "代理日志")
      .opens<ProxyLogPage>(m_app);
  rows.row("data_dns_logs", AppStrings::dataDns())
      .icon(Icon::flag)
      .reports("数据", "DNS 日志")
      .opens<DnsLogPage>(m_app);
}

void DataTabPage::addNodesSection() {
  TableSection& rows = section(AppStrings::serverNodes());
  // The return type is spelled out because a lambda would otherwise return the cell by value, and
  // the icon and reports chained below must reach the cell in the table. The inner lambdas copy
  // the binding and texts, as they run after this method has returned.
  const auto option = [&](const QString& key, const QString& title, const QString& hint,
                          bool AppSettingProps::*member) -> TableCell& {
    const Binding<bool> value = m_app.state.appSetting.field(member);
    return rows.row(key, title).detail([value] { return enabledText(value.get()); }).opens([=] {
      return switchOptionPage(title, value,
                              {.footer = hint, .usageCategory = "数据", .usageAction = title});
    });
  };
  option("data_overwrite", AppStrings::overwriteExisting(), AppStrings::overwriteExistingHint(),
         &AppSettingProps::overwriteExistingNodes)
      .icon(Icon::pages)
      .reports("数据", "覆盖已有节点");
  option("data_auto_rename", AppStrings::autoRename(), AppStrings::autoRenameHint(),
         &AppSettingProps::autoRenameNodes)
      .icon(Icon::docbadge)
      .reports("数据", "自动重命名");

  // Shows the errors carried by the future of the method itself. The import and deletion futures
  // are not awaited in those methods, so their failures are shown there and do not pass through
  // here.
  const auto action = [&](const QString& key, const QString& title,
                          Future<void> (DataTabPage::*run)()) -> TableCell& {
    return rows.row(key, title).chevron().onTap([this, run] {
      (this->*run)().onError(this, [](const Error& error) { showResultHud(error); });
    });
  };
  action("data_import_nodes", AppStrings::importNodes(), &DataTabPage::importNodesFromFile)
      .icon(Icon::import_)
      .reports("数据", "导入节点");
  action("data_export_nodes", AppStrings::exportNodes(), &DataTabPage::exportNodes)
      .icon(Icon::export_)
      .reports("数据", "导出节点");
  action("data_delete_all", AppStrings::deleteAllNodes(), &DataTabPage::deleteAllNodesAfterConfirm)
      .icon(Icon::trash)
      .reports("数据", "删除全部节点");
}

Future<void> DataTabPage::importNodesFromFile() {
  const std::optional<PickedFile> file = AWAIT(pickAnyFile());
  // Picking no file is no error: it ends without a HUD.
  if (!file) co_return {};
  // Told even when the page has been built anew meanwhile, as for a change of language.
  m_nodes.importNodes(file->name, QString::fromUtf8(file->content))
      .onResult(&m_app.profiles, [](const Result<int>& stored) {
        if (!stored) return showResultHud(stored.error());
        // A count of 0 is a success that stored nothing, so it shows the no-data text with false;
        // a count of 3 shows the success text with true.
        showResultHud(*stored > 0 ? AppStrings::success() : AppStrings::noData(), *stored > 0);
      });
  co_return {};
}

Future<void> DataTabPage::exportNodes() {
  const QStringList lines = AWAIT(m_nodes.exportNodes());
  // Without this check an empty list would be shared as an empty nodes.txt.
  if (lines.isEmpty()) {
    showResultHud(AppStrings::noData());
  } else {
    shareText(lines.join('\n'), "nodes.txt");
  }
  co_return {};
}

Future<void> DataTabPage::deleteAllNodesAfterConfirm() {
  const bool confirmed = AWAIT(confirmDeletion());
  if (!confirmed) co_return {};
  // Bound to the profiles, as for the import, and the callback captures nothing of the page, so
  // the outcome is shown even if the page is gone by then.
  m_nodes.deleteAllNodes().onResult(&m_app.profiles, [](const Status& deleted) {
    deleted ? showSuccessHud(AppStrings::success()) : showResultHud(deleted.error());
  });
  co_return {};
}

}  // namespace kestrune::app
