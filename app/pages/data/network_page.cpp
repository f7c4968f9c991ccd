/*
 * Fills a table with the network state once and then measures the name servers repeatedly. The
 * constructor starts load, which reads the state in a worker, builds the fixed sections with
 * addSections and then ends the loading display. After that the same coroutine probes the servers
 * for several passes and writes each outcome into a row.
 */
#include "app/pages/data/network_page.h"

#include "app/l10n/app_strings.h"
#include "app/state/coroutine.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/empty_state.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

constexpr int kProbePasses = 5;
constexpr std::chrono::milliseconds kPassPause{500};

// Returns the cell so that the caller can add its own detail text.
TableCell& markedRow(TableSection& rows, const QString& key, const QString& title, bool good) {
  return rows.row(key, title)
      .icon(good ? Icon::check : Icon::close, good ? kSuccessGreen : kDestructiveRed);
}

void addYesNoRow(TableSection& rows, const QString& key, const QString& title, bool yes) {
  markedRow(rows, key, title, yes).detail(yes ? AppStrings::yesValue() : AppStrings::noValue());
}

}  // namespace

NetworkPage::NetworkPage(App& app)
    : Page(AppStrings::network()), m_state(app.state), m_probe(app.nameServerProbe) {
  setBody(withEmptyState(m_table, new EmptyStateView(AppStrings::noData()), false, m_loading));
  load();
}

Future<void> NetworkPage::load() {
  const NetworkInfo info = AWAIT(runInWorker([] { return loadNetworkInfo(); }));
  addSections(info);
  // Cleared after the sections exist, so the loading state does not give way to an empty table.
  m_loading.set(false);

  // The section is requested after the first probe has finished, so without name servers no empty
  // section appears.
  TableSection* results = nullptr;
  for (int pass = 0; pass < kProbePasses; ++pass) {
    for (const QString& server : info.status.dns) {
      // Servers are probed in turn, so a slow one holds up those after it. AWAIT_RESULT keeps a
      // failure as a value: the server gets the red cross and no time, and the loop goes on.
      const Result<int> time = AWAIT_RESULT(m_probe(this, server));
      if (!results) results = &m_table->section(AppStrings::dnsServers());
      // The key depends on the server alone, so every pass addresses a server by the same one.
      markedRow(*results, "network_dns_" + server, server, time.has_value())
          .detail(time ? qformat("{}ms", *time) : QString());
    }
    AWAIT(delay(kPassPause));
  }
  co_return {};
}

void NetworkPage::addSections(const NetworkInfo& info) {
  TableSection& wifi = m_table->section(AppStrings::wifiSection());
  // Looks up the SSID held in the app state whenever the text is evaluated and falls back to the
  // one loaded. The lambda owns its copy because info does not outlive load.
  wifi.row("network_ssid", AppStrings::ssidLabel()).detail([this, ssid = info.ssid] {
    return m_state.currentSSID.get().value_or(ssid);
  });
  wifi.row("network_bssid", AppStrings::bssidLabel()).detail(info.bssid);

  if (!info.status.devices.isEmpty()) {
    TableSection& devices = m_table->section(AppStrings::networkDevices());
    for (const NetworkDevice& device : info.status.devices) {
      QString text = "IP: " + device.address;
      if (device.mtu) text += qformat(", MTU: {}", *device.mtu);
      devices.row("network_device_" + device.name, device.name).detail(text).detailSize(15);
    }
  }

  TableSection& settings = m_table->section(AppStrings::proxySettings());
  addYesNoRow(settings, "network_http", "HTTP", info.status.httpProxy);
  addYesNoRow(settings, "network_https", "HTTPS", info.status.httpsProxy);
  addYesNoRow(settings, "network_pac", "PAC", info.status.pac);
  // Comes from the app's own proxy state, not from the system settings above.
  addYesNoRow(m_table->section(AppStrings::proxyServer()), "network_proxy_server",
              AppStrings::status(), m_state.proxyState.peek().isStart);
}

}  // namespace kestrune::app
