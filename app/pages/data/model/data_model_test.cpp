#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/config_compile/store_file.h"
#include "app/l10n/app_strings.h"
#include "app/pages/data/model/connection_texts.h"
#include "app/pages/data/model/node_transfer.h"
#include "app/pages/data/model/statistics_archive.h"
#include "app/pages/data/model/system_listings.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

// The titles are German, so nothing can hang on English headings. Three rows count as routes; the
// one without an interface and metric, and the IPv6 one, are passed over. A gateway of two words
// stays whole.
TEST(RouteListing, IsRecognisedByTheShapeOfItsRows) {
  const QList<RouteEntry> routes = parseRoutePrintOutput(
      "IPv4-Routentabelle\r\n"
      "  Netzwerkziel    Netzwerkmaske          Gateway    Schnittstelle Metrik\r\n"
      "       0.0.0.0          0.0.0.0      192.168.1.1   192.168.1.20     25\r\n"
      "     127.0.0.0        255.0.0.0   Auf Verbindung      127.0.0.1    331\r\n"
      "     127.0.0.1  255.255.255.255          0.0.0.0      127.0.0.1    331\r\n"
      "      10.0.0.0        255.0.0.0      192.168.1.1  Par défaut\r\n"
      "  1    331 ::1/128                  Auf Verbindung\r\n");
  EXPECT_EQ(routeTableText(routes).toStdString(),
            "Internet:\n"
            "Destination   Gateway         Flags  Netif       \n"
            "default       192.168.1.1     UG     192.168.1.20\n"
            "127/8         Auf Verbindung  UG     127.0.0.1   \n"
            "127.0.0.1/32  *               UH     127.0.0.1   ");
  // A prefix that ends inside a byte keeps the whole address, and an IPv6 zone such as "%eth0" is
  // dropped.
  EXPECT_EQ(formatRouteDestination("192.168.1.128", 25), "192.168.1.128/25");
  EXPECT_EQ(formatRouteDestination("fe80::%eth0", 64), "fe80::/64");
}

TEST(SystemProxyDump, QuotesWhatIsNoPlainWord) {
  EXPECT_EQ(systemProxyDumpText({}), "{\n}");
  const SystemProxyInfo service{
      .iface = "Wi-Fi", .pac = "null", .exclusions = {"localhost", "a\"b\\c"}};
  // The raw literal shows the output as it is: the quote and the backslash inside the odd entry
  // each gain a backslash, while localhost stays bare. The pac of "null" leaves no line.
  EXPECT_EQ(systemProxyDumpText({service}).toStdString(), R"({
  Wi-Fi =     {
    ExceptionsList =         (
        localhost,
        "a\"b\\c"
    );
    FTPPassive = 1;
  };
})");
}

// The decimals are chosen before rounding: 10239 bytes are just under 10K and keep two, 10240 get
// one. 128 bytes are exactly 0.125K and round up, where printf would usually give 0.12. T is the
// last unit, so 1024T stays. Elapsed times are in milliseconds, cut to whole seconds, and 1000
// hours stop at 999:59:59.
TEST(StatisticsTexts, RoundAndEndAtTheirLimits) {
  const std::pair<qint64, const char*> sizes[] = {{-1, "0.00K"},      {128, "0.13K"},
                                                  {10239, "10.00K"},  {10240, "10.0K"},
                                                  {1048576, "1.00M"}, {1LL << 50, "1024.0T"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatBytesShort(bytes).toStdString(), text);
  EXPECT_EQ(formatElapsedTime(std::nullopt), "--");
  EXPECT_EQ(formatElapsedTime(359999999), "99:59:59");
  EXPECT_EQ(formatElapsedTime(3600000000), "999:59:59");
}

TEST(ConnectionFilter, NeedsEveryKeywordAndTheQuery) {
  const TrackerInfo connection{
      .metadata = {.destinationIP = "10.0.0.1", .host = "example.com", .process = "curl"},
      .chains = {"Office", "Work"}};
  EXPECT_TRUE(matchesConnectionFilter(connection, {"curl", "Work"}, " EXAMPLE "));
  EXPECT_TRUE(matchesConnectionFilter(connection, {}, "10.0"));
  // "Work" matches, but "office" differs in case from "Office", and one failed keyword is enough.
  EXPECT_FALSE(matchesConnectionFilter(connection, {"Work", "office"}, {}));
  EXPECT_FALSE(matchesConnectionFilter(connection, {"Work"}, "home"));
}

// A core that takes every configuration, and a network that has none.
class AcceptingServices : public ProfileServices {
 public:
  Future<SubscriptionResponse> downloadSubscription(const Profile&) override {
    return Fail("offline");
  }
  Future<QByteArray> download(const QString&) override { return Fail("offline"); }
  Future<QString> validateConfig(const QString&) override { return readyFuture(QString()); }
  Future<QString> clearEffect(qint64 id) override {
    if (onClear) onClear(id);
    return readyFuture(QString());
  }
  void applyProfileDebounced(bool) override {}
  void testAllProxyDelays() override {}

  // Called within clearEffect, before its future is returned, so a test can act in the middle of
  // an operation. May stay unset.
  std::function<void(qint64)> onClear;
};

// Servers imported over two profiles of their name go into the first, and the other goes; the
// first, deleted meanwhile, stays deleted.
TEST(NodeImport, AProfileDeletedWhileItsNamesakeGoesStaysDeleted) {
  // Declared first so that the folder is removed last, after the database in it is closed.
  QTemporaryDir folder;
  const AppPaths paths{folder.path(), folder.filePath("temp"), {}, {}, {}};
  AppState state;
  state.init.set(true);
  AppDatabase database(paths.databaseFilePath());
  ProfileList list(state, database);
  Notices notices;
  AcceptingServices services;
  ProfilesActions profiles(state, list, paths, notices, services);
  NodeTransfer nodes(state, profiles, paths, [] {});
  state.appSetting.field(&AppSettingProps::overwriteExistingNodes).set(true);

  // Both are shown as x.example.
  Profile namesake = test::Must(newSubscriptionProfile("http://x.example/s"));
  test::Must(test::await(list.saveProfile(namesake)));
  test::Must(test::await(profiles.addLocalProfile("x.example", "socks://a:1#old")));
  // Counts on the local profile, though added second, standing first in the list.
  const qint64 target = state.profiles->first().id;
  Future<void> deleted;
  // Starts deleting the target just as the import clears away the namesake. The future is kept so
  // that the deletion can be awaited below, and the id check keeps the hook from acting on other
  // profiles.
  services.onClear = [&](qint64 id) {
    if (id == namesake.id) deleted = profiles.deleteProfile(target);
  };
  // The link's fragment, x.example, is the name that leads the import to the two profiles.
  EXPECT_EQ(test::ErrorText(test::await(nodes.importNodes("links", "socks://b:1#x.example"))),
            AppStrings::profileDeletedDuringImport().toStdString());
  ASSERT_TRUE(test::await(deleted));
  EXPECT_TRUE(state.profiles->isEmpty());
  // An import that wrote its servers after the deletion would leave this file behind.
  EXPECT_FALSE(QFile::exists(paths.profileFilePath(target)));
}

}  // namespace
}  // namespace kestrune::app
