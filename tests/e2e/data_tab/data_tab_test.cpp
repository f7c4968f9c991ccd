// The Data tab in the real window, over the real core.
#include <QDir>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/config_compile/profile_compile.h"
#include "app/config_compile/store_file.h"
#include "app/l10n/app_strings.h"
#include "app/models/date_text.h"
#include "app/pages/data/connection_detail_page.h"
#include "app/pages/data/network_page.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/sharing.h"
#include "base/json.h"
#include "platform/network.h"
#include "platform/this_process.h"
#include "tests/support/qt/ui_thread_watch.h"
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
  // Into a configuration that lets the origin through, unless `ruleInEditor` holds: then that
  // rule is added in the Config tab's editor once the core runs.
  void switchOn(bool ruleInEditor = false) {
    ASSERT_TRUE(origin.listen(QHostAddress::LocalHost));
    QObject::connect(&origin, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* accepted = origin.nextPendingConnection()) {
        accepted->write(QByteArray(2048, 'x'));
        ++arrived;
      }
    });
    const QString rule = qformat("DST-PORT,{},DIRECT\n", origin.serverPort());
    Must(await(app.configs.saveConfigContent(
        "default", "[Rule]\n" + (ruleInEditor ? QString() : rule) + "FINAL,REJECT\n")));
    Must(await(app.profiles.importLink("http://127.0.0.1:9#Office")));
    Must(await(app.setup.applyProfileNow()));
    // With the configuration loaded again before the switch is on: switched on plainly, the core
    // reloads it a moment later, and refuses what connects while it does.
    Must(await(app.setup.updateStatus(true, /*reapply=*/true)));
    if (ruleInEditor) {
      window.click("tab_profiles");
      window.click("config_file_info_default");
      window.find("config_view");
      clicks({"config_rule", "section_add", "rule_type", "choice_DST-PORT"});
      window.type("rule_payload", QString::number(origin.serverPort()));
      clicks({"rule_policy", "policy_DIRECT", "save"});
      ASSERT_TRUE(eventually([&] {
        return Must(await(app.configs.readConfigText("default"))).startsWith("[Rule]\n" + rule);
      }));
      Must(await(app.setup.applyProfileNow()));  // so that the next connection meets the rule
      clicks({"back", "back"});
    }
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
  switchOn(/*ruleInEditor=*/true);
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

  ASSERT_TRUE(eventually([&] {
    const TrafficStatistics counted = app.statistics.statistics().peek();
    return counted.directCount == 1 && counted.directDown == 2048;
  }));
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

TEST_F(DataTab, AnExportedProxyLogHoldsEveryEntryTheStoreTook) {
  const RequestLogEntry entry{"example.com", "443", "Match", "TCP", "09:07:03", "DIRECT"};
  app.proxyLog.append(entry);
  Must(await(app.proxyLog.flush()));
  window.click("data_proxy_logs");
  window.click(firstKey("proxy_log_file_proxy-"));
  EXPECT_TRUE(window.sees("example.com:443"));

  // Taken while the sheet is open, so still in the store's batch when the export reads.
  window.click("proxy_log_file_more");
  app.proxyLog.append(entry);
  window.click("export");
  const QString saved = app.paths.temporary + "/exported.db";
  window.chooseFile(saved);
  EXPECT_TRUE(window.sees("Export Success"));
  const Value exported = Must(ParseJson(Must(readTextFile(saved)).toStdString()));
  EXPECT_EQ(exported.size(), 2u);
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

// A change of language builds the pages anew while the import goes on.
TEST_F(DataTab, AnImportOutlivesThePageThatBeganIt) {
  QString links;
  QStringList names;
  for (int server = 1; server <= 6; ++server) {
    links += qformat("trojan://pw@192.0.2.{}:443#Relay {}\n", server, server);
    names << qformat("Relay {}", server);
  }
  importText("links.txt", links);
  ASSERT_TRUE(eventually([&] { return !app.state.profiles->isEmpty(); }));
  app.state.appSetting.field(&AppSettingProps::locale).set("ru");
  EXPECT_TRUE(comesToHave(names));
  EXPECT_TRUE(window.sees(AppStrings::success()));
  app.state.appSetting.field(&AppSettingProps::locale).set(std::nullopt);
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

// A provider names its servers as it likes, and a host name can be as long: the details show all of
// each value and every label, at the window's smallest width.
TEST(ConnectionDetails, LongValuesAndProxyNamesStayInTheWindow) {
  TrackerInfo connection;
  connection.rule = "DomainSuffix";
  connection.rulePayload = "some-very-long-domain-name-of-a-service.example.com";
  connection.chains = {"🇯🇵 Japan Tokyo IPLC Premium Relay 000 | 1.5x Netflix Disney+ ChatGPT 🚀 x2",
                       "PROXY"};
  connection.metadata.host = "host-1234.some-very-long-subdomain-of-a-big-service.example.com";
  connection.metadata.process = "a-program-with-a-rather-long-name-that-runs-here.exe";
  Stage stage;
  stage.setContent(new Navigator(new ConnectionDetailPage(connection)));
  test::WindowDriver window(stage);
  window.resize(390, 580);
  for (const char* key : {"connection_rule", "connection_host", "connection_process"}) {
    const QWidget* value = window.find(key);
    EXPECT_GE(value->height(), value->heightForWidth(value->width())) << key;
  }
  const QWidget* label = window.find("connection_chains");
  EXPECT_GE(label->width(), label->sizeHint().width());
  for (const QString& name : connection.chains) {
    const QWidget* chip = window.find("tag_" + name);
    EXPECT_LE(chip->mapTo(&stage, QPoint(chip->width(), 0)).x(), stage.width())
        << name.toStdString();
    // The name that its chip cuts is whole in the chip's tooltip.
    EXPECT_EQ(chip->toolTip(), name == "PROXY" ? QString() : name) << name.toStdString();
  }
}

// Once with the core up, in the light scheme, and once in the dark one with the core down. What the
// pages show was made while the core ran: a connection, its log, an archive of the counters.
class EveryDataPage : public DataTab, public testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(CoreDown, EveryDataPage, testing::Bool());

TEST_P(EveryDataPage, OpensAndGoesBack) {
  const bool down = GetParam();
  const QString scheme = down ? "data_dark_" : "data_light_";
  app.nameServerProbe = [](QObject*, const QString&) { return readyFuture(23); };
  clicks({"data_proxy_logs", "proxy_logs_enabled", "back"});
  switchOn();
  openTunnels(1);
  const QString address = qformat("127.0.0.1:{}", origin.serverPort());
  ASSERT_TRUE(eventually([&] {
    const TrafficStatistics counted = app.statistics.statistics().peek();
    return counted.directCount == 1 && counted.directDown == 2048;
  }));
  clicks({"data_statistics", "statistics_archive_enabled", "statistics_more", "reset", "back"});
  Must(await(app.dnsLog.fileEntries()));
  Must(writeTextFile(
      app.paths.inSupport("dns_logs/dns-1.db"),
      R"([{"domain":"example.com","type":"A","answer":"192.0.2.1","time":"09:07:03"}])"));
  app.vpnLog.append(CoreLogEntry{"09:07:03", "info", "a line of the core"});

  // A connection's details stay readable when the core goes, and the list then has none.
  window.click("data_connections");
  window.click(firstKey("connection_close_").section('_', 2));
  window.find("connection_rule");
  if (down) {
    app.state.themeSetting.field(&ThemeProps::themeMode).set(AppThemeMode::dark);
    app.core.crash();
    ASSERT_TRUE(eventually([&] { return app.state.coreStatus.get() == CoreStatus::disconnected; }));
    window.screenshot(scheme + "core_stopped");
    window.click("alert_confirm");
  }
  window.screenshot(scheme + "connection_details");
  window.press(Qt::Key_Escape);
  EXPECT_TRUE(down ? window.sees("No Connections yet") : window.sees("tcp://" + address));
  clicks({"back"});
  window.screenshot(scheme + "data");

  const auto visit = [&](
                         const QString& key, const QString& loaded,
                         const std::function<void()>& inside = [] {}) {
    SCOPED_TRACE(key.toStdString());
    const QString title = window.title();
    window.click(key);
    ASSERT_TRUE(window.waitUntilGone(key));
    if (!loaded.isEmpty()) window.find(loaded);
    window.screenshot(scheme + key);
    inside();
    window.click("back");
    EXPECT_TRUE(eventually([&] { return window.title() == title; }));
  };
  for (const char* key : {"data_auto_delete", "data_overwrite", "data_auto_rename"})
    visit(key, "choice_enable");
  visit("data_proxy_logs", "proxy_logs_enabled", [&] {
    visit(firstKey("proxy_log_file_proxy-"), "proxy_log_filter", [&] {
      EXPECT_TRUE(window.sees(address));
      window.click("proxy_log_filter_3");
      EXPECT_TRUE(eventually([&] { return window.keys().filter("log_row_").isEmpty(); }));
      window.click("proxy_log_filter_0");
      EXPECT_TRUE(window.sees(address));
    });
  });
  visit("data_dns_logs", "dns_log_file_dns-1.db", [&] {
    visit("dns_log_file_dns-1.db", "log_row_1", [&] {
      EXPECT_TRUE(window.sees("A, 192.0.2.1"));
      window.click("dns_log_search_field");
      window.find("dns_log_search_dim");
      window.screenshot(scheme + "dns_log_search");
      window.type("dns_log_search_field", "AAAA");
      EXPECT_TRUE(eventually([&] { return window.keys().filter("log_row_").isEmpty(); }));
      window.click("dns_log_search_cancel");
      EXPECT_TRUE(window.sees("example.com"));
    });
  });
  visit("data_connections", "connections_close_all", [&] {
    EXPECT_TRUE(down ? window.sees("No Connections yet") : window.sees("tcp://" + address));
  });
  visit("data_statistics", "statistics_archive", [&] {
    visit("statistics_archive", "statistics_archive_0", [&] {
      visit("statistics_archive_0", "connection_time", [&] { EXPECT_TRUE(window.sees("2.00K")); });
    });
  });

  // The pages of the machine's own state open from the diagnostics.
  window.click("tab_tools");
  visit("settings_diagnostics", "diagnostics_network", [&] {
    visit("diagnostics_network", "network_proxy_server",
          [&] { EXPECT_TRUE(platform::SystemNameServers().empty() || window.sees("23ms")); });
    for (const char* key : {"diagnostics_routing_table", "diagnostics_system_proxy"}) {
      visit(key, "", [&] {
        EXPECT_TRUE(
            eventually([&] { return window.has("system_dump") || window.has("empty_state"); }));
        window.screenshot(scheme + key);
      });
    }
    visit("diagnostics_vpn_log", "vpn_logs_more", [&] {
      visit(firstKey("vpn_log_file_"), "log_row_1",
            [&] { EXPECT_TRUE(window.sees("a line of the core")); });
    });
  });
}

// The core at debug level writes thousands of lines a second to the VPN log while it is on, and its
// file page shows every line of a file: neither opening the page nor leaving it may hold the UI
// thread for long.
TEST_F(DataTab, AVpnLogOfManyLinesOpensAndClosesWithoutHoldingTheUiThread) {
  for (int i = 0; i < 100'000; ++i) {
    app.vpnLog.append(CoreLogEntry{
        "2027-01-04 09:07:03", "debug",
        qformat("[TCP] 127.0.0.1:{} --> site{}.example.com:443 using Proxy", 1024 + i % 60000, i)});
  }
  Must(await(app.vpnLog.fileEntries()));
  clicks({"tab_tools", "settings_diagnostics", "diagnostics_vpn_log"});
  const QString file = firstKey("vpn_log_file_");
  std::optional<test::UiThreadWatch> watch;
  watch.emplace();
  window.click(file);
  window.find("log_row_100000");
  EXPECT_TRUE(window.sees("site99999.example.com"));
  const std::chrono::milliseconds opening = watch->longest();
  window.screenshot("vpn_log_of_many_lines");
  watch.emplace();
  window.click("back");
  ASSERT_TRUE(window.waitUntilGone("log_row_100000"));
  Must(await(delay(std::chrono::milliseconds(300))));
  if (test::UiThreadWatch::Meaningful()) {
    EXPECT_LT(opening.count(), 30);  // some two frames
    EXPECT_LT(watch->longest().count(), 30);
  }
}

// A proxy log records every connection of a session, and its file page searches all of its records
// at every key typed.
TEST_F(DataTab, ALogFileOfManyRecordsIsSearchedWithoutHoldingTheUiThread) {
  QString records;
  for (int i = 0; i < 200'000; ++i) {
    records += qformat(
        R"({{"domain":"site{}.example.com","type":"A","answer":"192.0.2.1","time":"09:07:03"}},)",
        i);
  }
  records.back() = ']';
  Must(writeTextFile(app.paths.inSupport("dns_logs/dns-1.db"), '[' + records));
  clicks({"data_dns_logs", "dns_log_file_dns-1.db"});
  window.find("log_row_200000");
  window.click("dns_log_search_field");
  const test::UiThreadWatch watch;
  for (const char* typed : {"s", "si", "sit", "site", "site1", "site19999."}) {
    window.type("dns_log_search_field", typed);
    Must(await(delay(std::chrono::milliseconds(50))));
  }
  EXPECT_TRUE(eventually([&] { return window.keys().filter("log_row_").size() == 1; }));
  EXPECT_TRUE(window.sees("site19999.example.com"));
  Must(await(delay(std::chrono::milliseconds(100))));
  if (test::UiThreadWatch::Meaningful()) {
    EXPECT_LT(watch.longest().count(), 30);  // some two frames
  }
  window.screenshot("dns_log_of_many_records_searched");
}

}  // namespace
}  // namespace kestrune::app
