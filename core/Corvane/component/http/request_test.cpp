#include "core/Corvane/component/http/request.h"

#include "base/text.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"

namespace kestrune::http {
namespace {

using test::Must;

TEST(HttpRequest, FollowsRedirectsWithoutHandingOnCredentials) {
  const auto tell = [](Exchange& exchange) {
    const Headers& headers = exchange.request().headers;
    (void)exchange.Respond(
        {}, fmt::format("{}|{}", headers.Get("User-Agent"), headers.Get("Authorization")));
  };
  const test::HttpServer elsewhere(tell);
  const test::HttpServer server([&](Exchange& exchange) {
    const auto [path, location, redirects] = Cut(exchange.request().target, "?");
    if (path == "/") return tell(exchange);
    const std::string next(redirects ? location : path);
    (void)exchange.Respond({.status = 302, .headers = {{"Location", next}}});
  });
  SetUA("engine");
  const auto fetch = [&](const std::string& path) -> Result<std::string> {
    const std::string url = fmt::format("http://a:b@{}{}", server.addr(), path);
    const Bytes body = TRY(TRY(HttpRequest({}, url)).ReadBody(99));
    return std::string(AsText(body));
  };
  EXPECT_EQ(Must(fetch("/moved?/")), "engine|Basic YTpi");
  EXPECT_EQ(Must(fetch("/moved?" + elsewhere.Url())), "engine|");
  EXPECT_EQ(test::ErrorText(fetch("/loop")), "stopped after 10 redirects");
}

}  // namespace
}  // namespace kestrune::http
