/*
 * Runs providers against real files in the home directory and against local HTTP servers, from the
 * parsing of an entry to the list and health that come out. The home is shared by all the tests,
 * so each uses file names of its own. Update loads in the calling thread, so its outcome can be
 * checked at once. What Initial sets going in the background, such as timed pulls, file watching
 * and health checks, is awaited with WaitFor.
 */
#include "core/Corvane/adapter/provider/provider.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/component/resource/vehicle.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/tunnel/tunnel.h"
#include "platform/files.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::provider {
namespace {

using test::ErrorText;
using test::Must;
using test::WaitFor;

// Ends with a line break, so that a test can append entries of its own.
std::string ListOf(std::string_view names) {
  std::string list = "proxies:\n";
  for (const std::string_view name : Fields(names))
    list += fmt::format("- {{name: {}, type: direct}}\n", name);
  return list;
}

std::string NamesIn(const ProxyProviderPtr& provider) {
  std::vector<std::string> names;
  for (const ProxyPtr& proxy : provider->Proxies()) names.push_back(proxy->Name());
  return Join(names, " ");
}

class ProviderTest : public testing::Test {
 protected:
  // The program's own, which its sandbox removes: one for the whole program, as the cache file in
  // it is.
  static std::filesystem::path Home() { return std::getenv("HOME"); }

  // Set before each test, as the relative paths in the entries are resolved against it.
  ProviderTest() { Paths().SetHomeDir(Home().string()); }

  static Result<ProxyProviderPtr> Parse(const std::string& keys) {
    // The keys are put into a flow mapping, so tests write them with commas between. Every
    // provider is named P and so shares one cache entry for its subscription counters.
    return ParseProxyProvider("P", Must(ParseYaml("{" + keys + "}")), tunnel::Global());
  }

  // Each server of the list `before` in file `name` fails a check; then the file holds `after`.
  // Gives each server of the provider then, with whether it is taken to be alive.
  static std::string HealthAfterAChange(const std::string& name, const std::string& before,
                                        const std::string& after) {
    // On loopback, at a port where nothing is expected to listen, so the test fails at once and
    // without a network.
    const std::string down = "http://127.0.0.1:1/";
    EXPECT_OK(platform::WriteFile(Home() / name, before));
    const ProxyProviderPtr provider = Must(Parse("type: file, path: " + name));
    EXPECT_OK(provider->Update());
    // The failure is recorded for this URL on the proxy itself, so it is seen later only if the
    // same proxy is still in the list.
    for (const ProxyPtr& proxy : provider->Proxies()) EXPECT_FALSE(proxy->URLTest({}, down, {}));
    EXPECT_OK(platform::WriteFile(Home() / name, after));
    EXPECT_OK(provider->Update());
    std::string health;
    for (const ProxyPtr& proxy : provider->Proxies())
      health += fmt::format("{}:{} ", proxy->Name(), proxy->AliveForTestUrl(down));
    return health;
  }
};

TEST_F(ProviderTest, AListIsFilteredOrRefusedAsAWhole) {
  // Each case has the keys, the file's content, and the names or the error expected. In the first,
  // the backtick parts the patterns: "b" takes ab, once although it is listed twice, then "a|c"
  // takes a and c. ax is excluded and d matches nothing, which gives "ab a c". In the second,
  // types are compared without regard to case, and the entries without a type or a name drop out.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"filter: 'b`a|c', exclude-filter: 'x`y'", ListOf("a ab ab ax c d"), "ab a c"},
      {"exclude-type: 'vmess|REJECT'",
       ListOf("a") + "- {name: r, type: reject}\n- {name: s}\n- {type: direct}", "a"},
      {"filter: z", ListOf("a"), "doesn't match any proxy, please check your filter"},
      {"", "proxies: []", "file doesn't have any proxy"},
      {"", "other: 1", "file must have a `proxies` field"},
      {"", ListOf("a") + "- {name: b}", "proxy 1 error: missing type"},
      {"", "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n",
       "decrypt config error: no secret keys found"},
      {"", "[1, 2]",
       "yaml: the document is not a mapping, convert v2ray subscribe error: format invalid"},
  };
  for (const auto& [keys, content, outcome] : cases) {
    ASSERT_OK(platform::WriteFile(Home() / "list", content));
    // Parsing succeeds in every case, since the file is not read until the update.
    const ProxyProviderPtr provider = Must(Parse("type: file, path: list, " + keys));
    const Status loaded = provider->Update();
    EXPECT_EQ(loaded ? NamesIn(provider) : ErrorText(loaded), outcome) << content;
  }
  EXPECT_EQ(ErrorText(Parse("type: File")), "unsupport vehicle type: File");
  // An inline list is built while parsing, so its fault shows here already.
  EXPECT_EQ(ErrorText(Parse("type: inline")), "file doesn't have any proxy");
  EXPECT_TRUE(test::FailedWith(Parse("type: http, path: ../outside"), kErrNotSafePath));
}

// Taken as octal, 0443 would be 291, and 08080 and 0080 would not be numbers at all. The vmess
// port is a string inside JSON, so it is read by another way than those in the URLs.
TEST_F(ProviderTest, ALinksPortIsDecimalWhateverItsLeadingZeros) {
  const std::string vmess = Base64Encode(
      R"({"ps":"v","add":"192.0.2.3","port":"0080","id":"b831381d-6324-4d53-ad4f-8cda48b30811"})");
  ASSERT_OK(platform::WriteFile(
      Home() / "links",
      "trojan://p@192.0.2.1:0443#t\nsocks5://192.0.2.2:08080#s\nvmess://" + vmess));
  const ProxyProviderPtr provider = Must(Parse("type: file, path: links"));
  ASSERT_OK(provider->Update());
  std::vector<std::string> addresses;
  for (const ProxyPtr& proxy : provider->Proxies()) addresses.push_back(proxy->Addr());
  EXPECT_EQ(addresses,
            (std::vector<std::string>{"192.0.2.1:443", "192.0.2.2:8080", "192.0.2.3:80"}));
}

TEST_F(ProviderTest, ADownloadUsesEntityTagsAndSurvivesItsServersFaults) {
  // The copy outlives the test, and the home is the whole program's: an earlier run's would be
  // loaded first, and the first download would be the second version.
  std::filesystem::remove(Home() / "copy");
  resource::SetETag(true);
  // The server's handler reads these from its own thread while the test changes them, hence the
  // guarded types.
  TypedValue<std::string> names("a b");
  std::atomic<int> status = 200;
  std::atomic<int> unchanged = 0;
  const test::HttpServer server([&](http::Exchange& exchange) {
    // The tag is made from the names, so it changes exactly when the list does.
    const std::string tag = Quote(names.Load());
    // Only while the status is 200, so that a set fault is really sent and not turned into a 304.
    const bool known = status == 200 && exchange.request().headers.Get("If-None-Match") == tag;
    unchanged += known;
    EXPECT_EQ(exchange.request().headers.Get("X-Token"), "t");
    (void)exchange.Respond(
        {.status = known ? 304 : status.load(),
         .headers = {{"ETag", tag},
                     {"Subscription-Userinfo", "Upload=10; download=2.9e3;total=x"}}},
        known ? "" : ListOf(names.Load()));
  });
  // The interval of one second drives the timed pulls that the waits below rely on. The size limit
  // lets short lists through: two names take 61 bytes.
  const std::string keys = fmt::format(
      "type: http, url: '{}', path: copy, interval: 1, size-limit: 200, header: {{X-Token: [t]}}",
      server.Url());
  ProxyProviderPtr provider = Must(Parse(keys));
  ASSERT_OK(provider->Initial());
  EXPECT_TRUE(WaitFor([&] { return unchanged > 0; }));
  // The first load made version 1, and a 304 commits nothing, so it stays.
  EXPECT_EQ(provider->Version(), 1u);
  names.Store("c");
  EXPECT_TRUE(WaitFor([&] { return NamesIn(provider) == "c"; }));

  // Eleven entries of 26 bytes and the 9 of the first line make 295, over the limit of 200.
  names.Store("a b c d e f g h i j k");
  EXPECT_EQ(ErrorText(provider->Update()), "response exceeds the size limit of 200 bytes");
  status = 500;
  EXPECT_EQ(ErrorText(provider->Update()), "500 Internal Server Error");
  // Neither failed update has touched the list.
  EXPECT_EQ(NamesIn(provider), "c");
  provider->Close();

  // The next run starts from the copy and the stored counters, whatever the server does.
  provider = Must(Parse(keys));
  // The server still answers 500, so this succeeds only by way of the copy on disk.
  ASSERT_OK(provider->Initial());
  EXPECT_EQ(NamesIn(provider), "c");
  // The header's keys are read in any case and 2.9e3 as 2900. The unreadable total and the missing
  // expiry both become 0.
  EXPECT_EQ(ToJson(provider->MarshalJSON()["subscriptionInfo"]),
            R"({"Upload":10,"Download":2900,"Total":0,"Expire":0})");
  provider->Close();
}

// As when a timed pull waits for a slow server and the user asks for an update meanwhile.
TEST_F(ProviderTest, AnUpdateThatEndsAfterALaterOneLeavesTheLaterList) {
  std::atomic<int> requests = 0;
  Event first_asked;
  Event first_may_end;
  const test::HttpServer server([&](http::Exchange& exchange) {
    if (++requests == 1) {
      first_asked.Set();
      // Holds the first answer back until the second update has ended.
      first_may_end.Wait();
      (void)exchange.Respond({}, ListOf("earlier"));
    } else {
      (void)exchange.Respond({}, ListOf("later"));
    }
  });
  const ProxyProviderPtr provider =
      Must(Parse(fmt::format("type: http, url: '{}', path: overtaken", server.Url())));
  std::thread earlier([&] { EXPECT_OK(provider->Update()); });
  // Fixes the order of the requests. Without it the update below could be the first to arrive, and
  // would then wait for an event that is set only after it returns.
  first_asked.Wait();
  EXPECT_OK(provider->Update());
  first_may_end.Set();
  earlier.join();
  EXPECT_EQ(NamesIn(provider), "later");
  // The file must hold the later list too, or the next start would bring the earlier one back.
  EXPECT_EQ(Must(platform::ReadFile(Home() / "overtaken")), ListOf("later"));
  provider->Close();
}

TEST_F(ProviderTest, AChangedFileIsLoadedAndTestedForEveryGroupThatUsesIt) {
  const test::HttpServer web("");
  ASSERT_OK(platform::WriteFile(Home() / "watched", ListOf("a1 b1")));
  const ProxyProviderPtr provider = Must(Parse("type: file, path: watched"));
  // Two groups share /all, one of them without a filter, so b must be tested there despite the
  // other's "^a". a is tested at both URLs and b at one, hence 2 and 1. The interval of an hour
  // keeps periodic runs out of the picture.
  provider->RegisterHealthCheckTask(web.Url("/some"), {}, "^a", 3600);
  provider->RegisterHealthCheckTask(web.Url("/all"), {}, "", 3600);
  provider->RegisterHealthCheckTask(web.Url("/all"), {}, "^a", 3600);
  const auto tested = [&] {
    std::string text;
    for (const ProxyPtr& proxy : provider->Proxies()) {
      // There is one history for each URL tested, so the size counts URLs and not runs.
      text += fmt::format("{}:{} ", proxy->Name(), proxy->ExtraDelayHistories().size());
    }
    return text;
  };
  ASSERT_OK(provider->Initial());
  EXPECT_TRUE(WaitFor([&] { return tested() == "a1:2 b1:1 "; })) << tested();
  // No update is asked for: the provider has to notice the change itself. The new names make new
  // proxies, whose counts start from nothing.
  ASSERT_OK(platform::WriteFile(Home() / "watched", ListOf("a2 b2")));
  EXPECT_TRUE(WaitFor([&] { return tested() == "a2:2 b2:1 "; })) << tested();
}

// A group would otherwise take a server that it knows to be down for a fresh one, until the next
// check.
TEST_F(ProviderTest, AServerThatAChangedFileLeavesAsItWasKeepsItsHealth) {
  // a is unchanged and stays down. b has one more key, which makes it a new proxy, and c was not
  // there before; a proxy without a test counts as alive.
  EXPECT_EQ(HealthAfterAChange("kept", ListOf("a b"),
                               ListOf("a") + "- {name: b, type: direct, udp: "
                                             "true}\n- {name: c, type: direct}"),
            "a:false b:true c:true ");
}

// A WebSocket link's agent is one of many, but the same for the same link each time it is read.
TEST_F(ProviderTest, AWebSocketLinkThatAChangedListLeavesAsItWasKeepsItsHealth) {
  const std::string links =
      "trojan://p@127.0.0.1:1?type=ws&path=%2Fw#t\n"
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:2?type=ws&path=%2Fw#v\n";
  // The first two links stay the same to the letter, and the added one shows that the new list was
  // really loaded.
  EXPECT_EQ(HealthAfterAChange("links-kept", links, links + "socks5://127.0.0.1:3#s"),
            "t:false v:false s:true ");
}

TEST_F(ProviderTest, ALazyCheckRestsUntilTheProviderIsUsed) {
  const test::HttpServer web("");
  const ProxyProviderPtr provider =
      Must(Parse(fmt::format("type: inline, payload: [{{name: a, type: direct}}], health-check: "
                             "{{enable: true, interval: 1, url: '{}'}}",
                             web.Url())));
  ASSERT_OK(provider->Initial());
  // The first run comes at the start, though nobody has used the provider yet.
  ASSERT_TRUE(WaitFor([&] { return web.requests() == 1; }));
  // Long enough for two intervals of one second, so a run that did not rest would show.
  EXPECT_FALSE(WaitFor([&] { return web.requests() > 1; }, 2200ms));
  EXPECT_TRUE(WaitFor([&] {
    // Touched on each poll, so that the provider counts as used whenever the next periodic run
    // comes round.
    provider->Touch();
    return web.requests() > 1;
  }));
}

}  // namespace
}  // namespace kestrune::provider
