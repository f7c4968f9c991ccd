/*
 * Builds the page with the logging settings and the ways into the log, network, routing table and
 * system proxy pages. The switches bind straight to fields of the app settings. The footer of the
 * logging section is worked out from the local address and the mixed port.
 */
#include "app/pages/settings/general/diagnostics_page.h"

#include "app/pages/data/log_list_page.h"
#include "app/pages/data/network_page.h"
#include "app/pages/data/system_dump_pages.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

QString logAccessAddress(const std::optional<QString>& localIp, int port) {
  // A missing address and an empty one both fall back to loopback, so the result has a host in
  // either case.
  QString host = localIp.value_or("");
  if (host.isEmpty()) host = "127.0.0.1";
  // An IPv6 address stands in brackets in a URL.
  if (host.contains(u':')) host = '[' + host + ']';
  return qformat("http://{}:{}/api/log", host, port);
}

Page* scrollFrequencyPage(const Binding<int>& frequency) {
  auto* page =
      new ChoicePage(AppStrings::scrollFrequency(), {.header = AppStrings::scrollFrequencyHours()});
  // The mark compares the stored number with each choice, so a stored value outside this list,
  // such as 6, leaves all of them unmarked.
  for (const int hours : {1, 2, 3, 4, 12, 24}) {
    const QString label = QString::number(hours);
    // The lambdas copy the binding, although it came in by reference, because they run after this
    // function has returned.
    page->addChoice(
            label, label, [=] { return frequency.get() == hours; }, [=] { frequency.set(hours); })
        .reports("诊断", "修改滚动频率-" + label);
  }
  return page;
}

}  // namespace

DiagnosticsPage::DiagnosticsPage(App& app) : TablePage(AppStrings::diagnostics()) {
  Observable<AppSettingProps>& settings = app.state.appSetting;
  const Binding<int> frequency = settings.field(&AppSettingProps::logScrollFrequency);

  // A lambda and not a fixed text, so each evaluation takes the present address and port. It does
  // not look at the allow-access switch, so the address is shown even when that is off.
  TableSection& logging = section({}, [&state = app.state] {
    return logAccessAddress(state.localIp.get(), state.patchDrovakConfig->mixedPort);
  });
  logging
      .toggle("diagnostics_enable_logging", AppStrings::enableLogging(),
              settings.field(&AppSettingProps::openLogs))
      .reports("诊断", "日志");
  logging.row("diagnostics_scroll_frequency", AppStrings::scrollFrequency())
      .detail([frequency] { return QString::number(frequency.get()); })
      .reports("诊断", "滚动频率")
      .opens([frequency] { return scrollFrequencyPage(frequency); });
  // The log and network pages are given the app as they open; the routing table and system proxy
  // pages take no arguments.
  logging.row("diagnostics_vpn_log", AppStrings::vpnLog())
      .reports("诊断", "VPN 日志")
      .opens<VpnLogPage>(app);
  logging
      .toggle("diagnostics_allow_access", AppStrings::allowAccess(),
              settings.field(&AppSettingProps::logAllowAccess))
      .reports("诊断", "允许访问");

  TableSection& views = section(AppStrings::diagnostics());
  views.row("diagnostics_network", AppStrings::network())
      .reports("诊断", "网络")
      .opens<NetworkPage>(app);
  views.row("diagnostics_routing_table", AppStrings::routingTable())
      .reports("诊断", "路由表")
      .opens([] { return new RoutingTablePage; });
  views.row("diagnostics_system_proxy", AppStrings::systemProxySettings())
      .reports("诊断", "系统代理")
      .opens([] { return new SystemProxySettingsPage; });

  section(AppStrings::memoryPressure(), AppStrings::memoryPressureTip())
      .toggle("diagnostics_memory_pressure", AppStrings::memoryPressure(),
              settings.field(&AppSettingProps::memoryPressureMonitor))
      .reports("诊断", "内存压力");
}

}  // namespace kestrune::app
