#include "core/Corvane/adapter/proxy/proxy.h"

#include "core/Corvane/adapter/outbound/built_in.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"

namespace kestrune::adapter {
namespace {

using test::Must;

TEST(DelayTest, HealthIsKeptForEachUrl) {
  const test::HttpServer web([](http::Exchange& exchange) {
    (void)exchange.Respond({.status = 301, .headers = {{"Location", "http://127.0.0.1:1/"}}});
  });
  const ProxyPtr proxy = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(proxy->AliveForTestUrl(web.Url("/a")));
  EXPECT_EQ(proxy->LastDelayForTestUrl(web.Url("/a")), kNoDelay);

  // On loopback this takes under a millisecond, which must not read as a failure.
  for (int i = 0; i < 11; ++i) EXPECT_GT(Must(proxy->URLTest({}, web.Url("/a"), {})), 0);
  EXPECT_EQ(proxy->DelayHistory().size(), 10u);
  EXPECT_OK(proxy->URLTest({}, web.Url("/b"), {{200, 299}}));
  EXPECT_FALSE(proxy->AliveForTestUrl(web.Url("/b")));
  EXPECT_TRUE(proxy->AliveForTestUrl("untested"));

  EXPECT_EQ(test::ErrorText(proxy->URLTest({}, "ftp://a", {})), "ftp://a scheme not Support");
  EXPECT_FALSE(proxy->AliveForTestUrl("untested"));
  EXPECT_LT(proxy->LastDelayForTestUrl(web.Url("/a")), kNoDelay);

  CancelSource called_off;
  called_off.Cancel();
  EXPECT_FALSE(proxy->URLTest(called_off.context(), web.Url("/a"), {}));
  const Value json = proxy->MarshalJSON();
  EXPECT_EQ(json["extra"][web.Url("/a")]["alive"], true);
  EXPECT_EQ(json["history"][9]["delay"], 0);
  EXPECT_EQ(json.size(), 16u);
}

// A control client may test any text as a URL; a proxy keeps the health of those tested last.
TEST(DelayTest, OnlyTheUrlsTestedLastKeepTheirHealth) {
  const ProxyPtr proxy = NewProxy(outbound::NewDirect());
  for (int i = 0; i < 300; ++i) {
    (void)proxy->URLTest({}, "ftp://kept", {});
    (void)proxy->URLTest({}, fmt::format("ftp://{}", i), {});
  }
  const std::map<std::string, ProxyState> kept = proxy->ExtraDelayHistories();
  EXPECT_EQ(kept.size(), 128u);
  for (const char* url : {"ftp://kept", "ftp://299", "ftp://173"}) EXPECT_TRUE(kept.contains(url));
  EXPECT_FALSE(kept.contains("ftp://172"));
  EXPECT_EQ(kept.at("ftp://kept").history.size(), 10u);
}

TEST(DelayTest, UnifiedDelayAsksTwiceOnOneConnectionIfItCan) {
  SetUnifiedDelay(true);
  const ProxyPtr proxy = NewProxy(outbound::NewDirect());
  const test::HttpServer keeping("body");
  EXPECT_OK(proxy->URLTest({}, keeping.Url(), {}));
  EXPECT_EQ(std::pair(keeping.connections(), keeping.requests()), std::pair(1, 2));

  const test::HttpServer closing([](http::Exchange& exchange) {
    (void)exchange.Respond({.headers = {{"Connection", "close"}}});
  });
  EXPECT_OK(proxy->URLTest({}, closing.Url(), {}));
  EXPECT_EQ(closing.connections(), 1);
  SetUnifiedDelay(false);
}

}  // namespace
}  // namespace kestrune::adapter
