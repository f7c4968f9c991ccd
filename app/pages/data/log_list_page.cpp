/*
 * Shows the files of one log, with the DNS, proxy and VPN pages differing only in the Kind they
 * pass. Each time the page becomes current it asks the store to apply the retention and then for
 * its files; the answer goes into m_files, from which the rows and their visibility follow.
 * Deletions go through the store too, with a new listing queued behind them.
 */
#include "app/pages/data/log_list_page.h"

#include "app/l10n/app_strings.h"
#include "app/models/usage_events.h"
#include "app/pages/data/log_file_pages.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

LogListPage::LogListPage(App& app, const QString& title, LogStore& store, Kind kind)
    : TablePage(title), m_settings(app.state.appSetting), m_store(store), m_kind(std::move(kind)) {
  bar().addAction(m_kind.keyPrefix + "_logs_more", Icon::more, AppStrings::more(),
                  [this] { showMenu(); });

  const auto empty = [this] { return m_files.get().isEmpty(); };
  // A log with a switch shows just the switch while it has no files; one without gets a no-data
  // row, so that the page is never blank.
  if (m_kind.enabled) {
    addSwitch();
  } else {
    section().visibleWhen(empty).row("no_data", AppStrings::noData());
  }
  TableSection& rows = section().visibleWhen([empty] { return !empty(); });
  rows.each([this] { return m_files.get(); },
            [this, &rows](const LogFileEntry& file, int) { addFileRow(rows, file); });

  isCurrent().watch(this, [this](bool current) {
    if (current) runUiAction(refresh());
  });
}

// Needs a Kind whose enabled is set, which the constructor checks.
void LogListPage::addSwitch() {
  const Binding<bool> setting = m_settings.field(m_kind.enabled);
  section()
      .row(m_kind.keyPrefix + "_logs_enabled", AppStrings::enableLogging())
      .toggle(setting, [this, setting](bool on) {
        reportUsageEvent("数据", (on ? "开启" : "关闭") + m_kind.usageName);
        // The setting is stored before the session starts. Switching off starts nothing, but the
        // list is refreshed either way.
        setting.set(on);
        if (on) m_store.startSession();
        runUiAction(refresh());
      });
}

void LogListPage::addFileRow(TableSection& rows, const LogFileEntry& file) {
  const QString key = m_kind.keyPrefix + "_log_file_" + file.name;
  const auto remove = [this, file] { refreshAfter(m_store.deleteLogFile(file.name)); };
  TableCell& row = m_kind.enabled ? rows.swipeRow(key, file.name, swipeToDelete(remove))
                                  : rows.row(key, file.name).reports("诊断", "打开日志文件");
  // Sizes are in units of 1024 bytes: 1536 bytes show as "1.50K".
  row.detail(qformat("{:.2f}K", static_cast<double>(file.size) / 1024)).opens([this, file] {
    return m_kind.openFile(file);
  });
}

void LogListPage::showMenu() {
  if (!m_kind.enabled) reportUsageEvent("诊断", "打开日志菜单");
  const auto report = [this](const QString& verb) {
    if (m_kind.enabled) reportUsageEvent("数据", verb + m_kind.usageName);
  };
  const auto reload = [this, report] {
    report("刷新");
    runUiAction(refresh());
  };
  const auto deleteAll = [this, report] {
    report("清除");
    refreshAfter(m_store.deleteAllLogFiles()).then(this, [] {
      showSuccessHud(AppStrings::success());
    });
  };
  showOptionSheet(this, {{"refresh", AppStrings::refresh(), reload},
                         {"delete", AppStrings::deleteFiles(), deleteAll}});
}

// The retention is not waited for: it is queued ahead of the listing, so files it removes are no
// longer listed.
Future<void> LogListPage::refresh() {
  runUiAction(m_store.applyLogRetention(m_settings.peek().logAutoDelete));
  return m_store.fileEntries().then(
      this, [this](const QList<LogFileEntry>& files) { m_files.set(files); });
}

// The deletion is already queued when this is called, being its argument, so the listing asked for
// here shows what is left. It is asked for even if the deletion fails.
Future<void> LogListPage::refreshAfter(const Future<void>& deletion) {
  runUiAction(refresh());  // the store works in order
  return deletion.onError(this, [](const Error& error) { showResultHud(error); });
}

DnsLogPage::DnsLogPage(App& app)
    : LogListPage(app, AppStrings::dataDns(), app.dnsLog,
                  {"dns", "DNS日志", &AppSettingProps::dnsLogEnabled, dnsLogFilePage}) {}

ProxyLogPage::ProxyLogPage(App& app)
    : LogListPage(
          app, AppStrings::proxies(), app.proxyLog,
          {"proxy", "代理日志", &AppSettingProps::proxyLogEnabled,
           [&app](const LogFileEntry& file) { return proxyLogFilePage(app.proxyLog, file); }}) {}

// With enabled left null there is no switch, no swipe to delete and no use of the empty usageName.
VpnLogPage::VpnLogPage(App& app)
    : LogListPage(app, AppStrings::vpnLog(), app.vpnLog,
                  {.keyPrefix = "vpn", .openFile = [&app](const LogFileEntry& file) {
                     return vpnLogFilePage(app.vpnLog, file);
                   }}) {}

}  // namespace kestrune::app
