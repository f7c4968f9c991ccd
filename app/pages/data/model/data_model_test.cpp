#include <gtest/gtest.h>

#include "app/pages/data/model/connection_texts.h"
#include "app/pages/data/model/statistics_archive.h"
#include "app/pages/data/model/system_listings.h"

namespace kestrune::app {
namespace {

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
  EXPECT_EQ(formatRouteDestination("192.168.1.128", 25), "192.168.1.128/25");
  EXPECT_EQ(formatRouteDestination("fe80::%eth0", 64), "fe80::/64");
}

TEST(SystemProxyDump, QuotesWhatIsNoPlainWord) {
  EXPECT_EQ(systemProxyDumpText({}), "{\n}");
  const SystemProxyInfo service{
      .iface = "Wi-Fi", .pac = "null", .exclusions = {"localhost", "a\"b\\c"}};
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
  EXPECT_FALSE(matchesConnectionFilter(connection, {"Work", "office"}, {}));
  EXPECT_FALSE(matchesConnectionFilter(connection, {"Work"}, "home"));
}

}  // namespace
}  // namespace kestrune::app
