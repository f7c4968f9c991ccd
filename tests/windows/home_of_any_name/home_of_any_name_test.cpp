// A core whose home lies in a folder named as a user's own folders often are.
#include "core/runtime/socket.h"
#include "platform/files.h"
#include "tests/support/core/core_process.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/mmdb_file.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

TEST(HomeOfAnyName, ReadsItsConfigurationServesAFileProviderAndKeepsItsCache) {
  CoreProcess core;
  const std::filesystem::path home = core.home().path() / kFolderOfAnyName;
  ASSERT_OK(platform::WriteFile(home / "config.yaml", fmt::format(R"(
mixed-port: {}
proxy-providers:
  list: {{type: file, path: ./lists/servers.yaml}}
proxy-groups: [{{name: group, type: select, use: [list]}}]
rules: ['MATCH,group']
)",
                                                                  FreePort())));
  ASSERT_OK(platform::WriteFile(home / "lists" / "servers.yaml", R"(proxies:
  - {name: one, type: socks5, server: 192.0.2.1, port: 1}
  - {name: two, type: socks5, server: 192.0.2.1, port: 2}
)"));
  core.Call("initDrovak", ValueMap{{"home-dir", home.string()}, {"version", 1}});
  EXPECT_EQ(core.Call("setupConfig", ValueMap{{"test-url", "http://127.0.0.1:1/"}}).AsString(), "");
  EXPECT_TRUE(core.WaitForEvent("loaded", [](const Value& name) { return name == "list"; }));
  EXPECT_EQ(
      core.Call("changeProxy", ValueMap{{"group-name", "group"}, {"proxy-name", "two"}}).AsString(),
      "");
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(home / "cache.db"); }));
}

TEST(HomeOfAnyName, FindsItsGeoDataThere) {
  CoreProcess core;
  const std::filesystem::path home = core.home().path() / kFolderOfAnyName;
  ASSERT_OK(platform::WriteFile(home / "Country.mmdb", EverythingIn("CN")));
  ASSERT_OK(platform::WriteFile(
      home / "GeoSite.dat",
      Must(platform::ReadFile(SourcePath("tests/fuzz/corpus/geo_dat/geosite")))));
  // Nothing is to be downloaded in place of what is there.
  ASSERT_OK(platform::WriteFile(home / "config.yaml", fmt::format(R"(
mixed-port: {}
geox-url: {{mmdb: 'http://127.0.0.1:1/', geosite: 'http://127.0.0.1:1/', geoip: 'http://127.0.0.1:1/'}}
rules: ['GEOSITE,cn,DIRECT', 'GEOIP,CN,DIRECT', 'MATCH,REJECT']
)",
                                                                  FreePort())));
  core.Call("initDrovak", ValueMap{{"home-dir", home.string()}, {"version", 1}});
  EXPECT_EQ(core.Call("setupConfig", ValueMap{{"test-url", "http://127.0.0.1:1/"}}).AsString(), "");
}

TEST(HomeOfAnyName, ServesTheDashboardFromItsFolderThere) {
  CoreProcess core;
  const std::filesystem::path home = core.home().path() / kFolderOfAnyName;
  const uint16_t controller = FreePort();
  ASSERT_OK(platform::WriteFile(home / "ui" / "index.html", "dashboard"));
  ASSERT_OK(platform::WriteFile(
      home / "config.yaml",
      fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nexternal-ui: ui\n",
                  FreePort(), controller)));
  core.Call("initDrovak", ValueMap{{"home-dir", home.string()}, {"version", 1}});
  EXPECT_EQ(core.Call("setupConfig", ValueMap{{"test-url", "http://127.0.0.1:1/"}}).AsString(), "");
  const StreamPtr stream = Must(ConnectTcp(Context().WithTimeout(kPatience), Loopback(controller)));
  ASSERT_OK(stream->Write(AsBytes("GET /ui/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")));
  const std::string answer(AsText(Must(ReadAll(*stream, 1 << 16))));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndashboard")) << answer;
}

TEST(HomeOfAnyName, TakesACertificateAndItsKeyByTheirPathsThere) {
  CoreProcess core;
  const std::filesystem::path home = core.home().path() / kFolderOfAnyName;
  const uint16_t port = FreePort();
  const TestCertificate issued = TestAuthority().Issue();
  ASSERT_OK(platform::WriteFile(home / "tls" / "server.pem", issued.certificate));
  ASSERT_OK(platform::WriteFile(home / "tls" / "server.key", issued.private_key));
  ASSERT_OK(platform::WriteFile(home / "config.yaml", fmt::format(R"(
mixed-port: {}
listeners:
  - {{name: in, type: http, listen: 127.0.0.1, port: {}, certificate: tls/server.pem,
     private-key: tls/server.key}}
)",
                                                                  FreePort(), port)));
  core.Call("initDrovak", ValueMap{{"home-dir", home.string()}, {"version", 1}});
  EXPECT_EQ(core.Call("setupConfig", ValueMap{{"test-url", "http://127.0.0.1:1/"}}).AsString(), "");
  core.Call("startListener");
  EXPECT_TRUE(WaitFor([&] { return ConnectTcp(Context(), Loopback(port)).has_value(); }));
}

TEST(HomeOfAnyName, TakesAnSshKeyByItsPathThere) {
  CoreProcess core;
  const std::filesystem::path home = core.home().path() / kFolderOfAnyName;
  ASSERT_OK(
      platform::WriteFile(home / "keys" / "id_ed25519", "a key to be read at the first dial"));
  ASSERT_OK(platform::WriteFile(home / "config.yaml", fmt::format(R"(
mixed-port: {}
proxies:
  - {{name: far, type: ssh, server: 127.0.0.1, port: 1, username: u, private-key: keys/id_ed25519}}
)",
                                                                  FreePort())));
  core.Call("initDrovak", ValueMap{{"home-dir", home.string()}, {"version", 1}});
  EXPECT_EQ(core.Call("setupConfig", ValueMap{{"test-url", "http://127.0.0.1:1/"}}).AsString(), "");
  EXPECT_TRUE(core.Call("getProxies")["proxies"].Contains("far"));
}

TEST(HomeOfAnyName, ClearsWhatAProfileLeftThere) {
  CoreProcess core;
  const std::filesystem::path home = core.home().path() / kFolderOfAnyName;
  const std::filesystem::path left = home / "profiles" / "providers" / "7";
  ASSERT_OK(platform::WriteFile(left / "list.yaml", "proxies: []"));
  core.Call("initDrovak", ValueMap{{"home-dir", home.string()}, {"version", 1}});
  EXPECT_EQ(core.Call("clearEffect", 7).AsString(), "");
  EXPECT_FALSE(std::filesystem::exists(left));
}

}  // namespace
}  // namespace kestrune::test
