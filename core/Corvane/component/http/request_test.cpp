#include "core/Corvane/component/http/request.h"

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/component/ca/config.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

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

// Anyone on the path could answer in place of the host that the redirect names.
TEST(HttpRequest, FollowsNoRedirectFromHttpsToPlainHttp) {
  const test::TestAuthority authority;
  ASSERT_OK(ca::AddCertificate(authority.pem()));
  const ScopeExit trust_no_more(ca::ResetCertificate);
  const test::HttpServer plain("plain");
  const test::HttpServer secure([](Exchange& exchange) { (void)exchange.Respond({}, "secure"); },
                                authority.ServerConfig());
  const auto redirecting = [](const test::HttpServer& to) {
    return [to = to.Url()](Exchange& exchange) {
      (void)exchange.Respond({.status = 301, .headers = {{"Location", to}}});
    };
  };
  const test::HttpServer secure_to_plain(redirecting(plain), authority.ServerConfig());
  const test::HttpServer secure_to_secure(redirecting(secure), authority.ServerConfig());
  const test::HttpServer plain_to_secure(redirecting(secure));
  const auto fetch = [](const test::HttpServer& server) -> Result<std::string> {
    const Bytes body = TRY(TRY(HttpRequest({}, server.Url())).ReadBody(99));
    return std::string(AsText(body));
  };
  EXPECT_EQ(test::ErrorText(fetch(secure_to_plain)), "redirected from https to an unprotected URL");
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_EQ(Must(fetch(secure_to_secure)), "secure");
  EXPECT_EQ(Must(fetch(plain_to_secure)), "secure");
}

}  // namespace
}  // namespace kestrune::http
