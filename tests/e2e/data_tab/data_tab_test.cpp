// The Data tab in the real window, over the real core.
#include <QDir>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/config_compile/profile_compile.h"
#include "app/config_compile/store_file.h"
#include "app/models/date_text.h"
#include "app/pages/data/log_list_page.h"
#include "app/pages/data/network_page.h"
#include "app/pages/data/system_dump_pages.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/sharing.h"
#include "platform/network.h"
#include "platform/this_process.h"
#include "tests/support/running_app/running_app.h"

namespace kestrune::app {
namespace {

using test::await;
using test::eventually;
using test::Must;

class DataTab : public testing::Test {
 protected:
  DataTab() { window.click("tab_requests"); }

  void clicks(const QStringList& keys) {
    for (const QString& key : keys) window.click(key);
  }
  void switchOn() {
    ASSERT_TRUE(origin.listen(QHostAddress::LocalHost));
    QObject::connect(&origin, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* accepted = origin.nextPendingConnection()) {
        accepted->write(QByteArray(2048, 'x'));
        ++arrived;
      }
    });
    Must(await(app.configs.saveConfigContent(
        "default", qformat("[Rule]\nDST-PORT,{},DIRECT\nFINAL,REJECT\n", origin.serverPort()))));
    Must(await(app.profiles.importLink("http://127.0.0.1:9#Office")));
    Must(await(app.setup.applyProfileNow()));
    Must(await(app.setup.updateStatus(true)));
    window.click("tab_requests");
  }
  // Through the core to the origin. The last of them is returned.
  QTcpSocket* openTunnels(int count) {
    const int wanted = arrived + count;
    QTcpSocket* socket = nullptr;
    while (count-- > 0) {
      socket = new QTcpSocket(&origin);
      socket->connectToHost(QHostAddress::LocalHost, running.mixedPort());
      socket->write(qformat("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", origin.serverPort()).toUtf8());
    }
    EXPECT_TRUE(eventually([&] { return arrived == wanted; }));
    return socket;
  }
  QString firstKey(const QString& prefix) {
    QStringList found;
    EXPECT_TRUE(eventually([&] { return !(found = window.keys().filter(prefix)).isEmpty(); }))
        << prefix.toStdString();
    return found.value(0);
  }
  void importText(const QString& name, const QString& text) {
    Must(writeTextFile(app.paths.temporary + '/' + name, text));
    window.click("data_import_nodes");
    window.chooseFile(app.paths.temporary + '/' + name);
  }
  bool comesToHave(const QStringList& names) {
    return eventually([&] {
      QStringList stored;
      for (const Profile& profile : app.state.profiles.peek())
        stored << profileDisplayName(profile);
      stored.sort();
      return stored == names;
    });
  }

  test::RunningApp running;
  App& app = running.app();
  test::WindowDriver& window = running.window();
  QTcpServer origin;
  int arrived = 0;
};

TEST_F(DataTab, AConnectionIsListedClosedLoggedAndCounted) {
  clicks({"data_proxy_logs", "proxy_logs_enabled", "back"});
  switchOn();
  const QTcpSocket* tunnel = openTunnels(1);
  const QString address = qformat("127.0.0.1:{}", origin.serverPort());

  window.click("data_connections");
  const QString close = firstKey("connection_close_");
  EXPECT_TRUE(window.sees("tcp://" + address));
  EXPECT_TRUE(window.sees("2KB ↓"));
  window.click("connection_chain_DIRECT");
  window.find("tag_DIRECT");
  window.screenshot("connections");
  window.click(close.section('_', 2));
  EXPECT_EQ(window.text("connection_rule"), qformat("DstPort({})", origin.serverPort()));
  window.find("tag_DIRECT");
  window.screenshot("connection_details");
  window.press(Qt::Key_Escape);
  window.click(close);
  EXPECT_TRUE(eventually([&] { return tunnel->state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(window.sees("No Connections yet"));

  ASSERT_TRUE(eventually([&] { return app.statistics.statistics().peek().directCount == 1; }));
  ASSERT_TRUE(eventually([&] { return !app.state.requests->items().isEmpty(); }));
  clicks({"back", "data_proxy_logs"});
  window.click(firstKey("proxy_log_file_proxy-"));
  EXPECT_TRUE(window.sees(address));
  window.screenshot("proxy_log_file");
  window.click("proxy_log_filter_3");
  EXPECT_TRUE(eventually([&] { return window.keys().filter("log_row_").isEmpty(); }));
  window.click("proxy_log_filter_2");
  EXPECT_TRUE(window.sees(address));
  window.click("back");
  window.screenshot("proxy_logs");
  clicks({"proxy_logs_more", "delete"});
  EXPECT_TRUE(eventually([&] { return window.keys().filter("proxy_log_file_").isEmpty(); }));

  clicks({"back", "data_statistics", "statistics_archive_enabled"});
  EXPECT_TRUE(window.sees("2.00K"));
  window.screenshot("statistics");
  clicks({"statistics_more", "reset"});
  EXPECT_TRUE(
      eventually([&] { return app.statistics.statistics().peek() == TrafficStatistics(); }));
  window.click("statistics_archive");
  window.screenshot("archive");
  window.click("statistics_archive_0");
  EXPECT_TRUE(window.sees("2.00K"));
  window.screenshot("archived_statistics");
  clicks({"back", "statistics_archive_more", "clear"});
  EXPECT_TRUE(window.waitUntilGone("statistics_archive_0"));
}

TEST_F(DataTab, TheCountersStayWhenTheyCannotBeArchived) {
  app.statistics.accumulateTrafficStatistics(false, {}, {.down = 2048});
  // A folder stands in the place of each file that the next minutes could be given.
  const QDateTime now = QDateTime::currentDateTime();
  for (int second = 0; second < 300; ++second)
    QDir(app.statistics.folder()).mkpath("stat-" + fileNameStamp(now.addSecs(second)) + ".json");
  clicks({"data_statistics", "statistics_archive_enabled", "statistics_more", "reset"});
  window.find("hud");
  EXPECT_EQ(app.statistics.statistics().peek().directDown, 2048);
}

TEST_F(DataTab, ImportsExportsAndDeletesNodes) {
  const QString twoRelays = "trojan://one@192.0.2.1:443#Relay\ntrojan://two@192.0.2.2:443#Relay\n";
  clicks({"data_auto_rename", "choice_enable"});
  importText("links.txt", twoRelays);
  ASSERT_TRUE(comesToHave({"Relay", "Relay(1)"}));
  EXPECT_TRUE(window.sees("Success"));

  // Content that the core refuses replaces nothing.
  clicks({"data_overwrite", "choice_enable"});
  importText("Relay", "proxies: [{name: c, type: unheard-of}]");
  EXPECT_TRUE(window.sees("unheard-of"));
  window.click("alert_confirm");
  EXPECT_TRUE(comesToHave({"Relay", "Relay(1)"}));
  importText("links.txt", "trojan://three@192.0.2.3:443#Relay");
  EXPECT_TRUE(comesToHave({"Relay", "Relay(1)"}));
  EXPECT_TRUE(window.sees("Success"));

  clicks({"data_export_nodes", "share_copy"});
  EXPECT_TRUE(eventually([] { return clipboardText().contains("three@192.0.2.3"); }));
  EXPECT_EQ(clipboardText().count("trojan://"), 2);
  clicks({"data_delete_all", "alert_confirm"});
  EXPECT_TRUE(comesToHave({}));
}

TEST_F(DataTab, AThousandConnectionsKeepTheirPlace) {
  platform::PrepareServerProcess();  // for its limit on open files
  switchOn();
  for (int batch = 0; batch < 25; ++batch) openTunnels(40);
  window.click("data_connections");
  auto* list = static_cast<ListView*>(window.find("connections_list"));
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_TRUE(eventually([&] { return bar->maximum() > 1000 * 60; }));
  bar->setValue(bar->maximum() / 2);
  const QPointer<QWidget> button = window.find(firstKey("connection_close_"));
  const QPoint place = button->mapTo(list, QPoint());
  const int length = bar->maximum();
  window.screenshot("thousand");

  openTunnels(40);
  EXPECT_TRUE(eventually([&] { return bar->maximum() > length; }));
  ASSERT_TRUE(button);
  EXPECT_EQ(button->mapTo(list, QPoint()), place);
  EXPECT_LT(list->findChildren<QWidget*>().size(), 1000) << "only the rows in view are built";

  window.click("connections_close_all");
  EXPECT_TRUE(window.sees("No Connections yet"));
}

TEST_F(DataTab, OpensEveryPageInTheDarkWithTheCoreDown) {
  window.screenshot("data");
  app.state.themeSetting.field(&ThemeProps::themeMode).set(AppThemeMode::dark);
  Must(await(app.core.closeCoreService()));
  Must(await(app.dnsLog.fileEntries()));
  Must(writeTextFile(
      app.paths.inSupport("dns_logs/dns-1.db"),
      R"([{"domain":"example.com","type":"A","answer":"192.0.2.1","time":"09:07:03"}])"));
  app.vpnLog.append(CoreLogEntry{"09:07:03", "info", "a line of the core"});

  for (const char* key : {"data_auto_delete", "data_proxy_logs", "data_overwrite",
                          "data_auto_rename", "data_connections", "data_statistics"}) {
    window.click(key);
    window.screenshot(QString("dark_") + key);
    window.click("back");
  }
  clicks({"data_dns_logs", "dns_log_file_dns-1.db", "dns_log_search_field"});
  EXPECT_TRUE(window.sees("A, 192.0.2.1"));
  window.find("dns_log_search_dim");
  window.screenshot("dark_dns_log_file");
  window.type("dns_log_search_field", "AAAA");
  EXPECT_TRUE(eventually([&] { return window.keys().filter("log_row_").isEmpty(); }));
  window.click("dns_log_search_cancel");
  EXPECT_TRUE(window.sees("example.com"));
  clicks({"back", "back"});

  const auto shows = [&](const QString& name, Page* page, const QString& key) {
    pushAdaptivePage(window.find("data_statistics"), page);
    window.find(key);
    window.screenshot("dark_" + name);
  };
  shows("network", new NetworkPage(app, [](QObject*, const QString&) { return readyFuture(23); }),
        "network_proxy_server");
  EXPECT_TRUE(platform::SystemNameServers().empty() || window.sees("23ms"));
  window.click("back");
  shows("system_proxy", new SystemProxySettingsPage, "system_dump");
  window.click("back");
  shows("routes", new RoutingTablePage, "navigation_bar");
  EXPECT_TRUE(eventually([&] { return window.has("system_dump") || window.has("empty_state"); }));
  window.screenshot("dark_routes");
  window.click("back");
  shows("vpn_logs", new VpnLogPage(app), "vpn_logs_more");
  window.click(firstKey("vpn_log_file_"));
  EXPECT_TRUE(window.sees("a line of the core"));
  window.screenshot("dark_vpn_log_file");
}

}  // namespace
}  // namespace kestrune::app
