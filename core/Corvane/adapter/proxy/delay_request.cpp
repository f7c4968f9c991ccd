#include "core/Corvane/adapter/proxy/delay_request.h"

#include "base/scope_exit.h"
#include "base/url.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/log/log.h"
#include "core/wire/http/client.h"

namespace kestrune::adapter {

Result<TestResponse> RequestThrough(const Context& ctx, ProxyAdapter& adapter,
                                    const std::string& url_text, bool unified) {
  const Url url = TRY(Url::Parse(url_text));
  if (url.scheme != "http" && url.scheme != "https") return Fail("{} scheme not Support", url_text);
  Metadata metadata;
  TRY(metadata.SetRemoteAddress(url.HostPort()));
  tls::ClientConfig trust = TRY(ca::GetTLSConfig({}));
  TRY(ctx.Check());

  const TimePoint start = Now();
  const StreamPtr conn = TRY(adapter.DialContext(ctx, metadata));
  const ScopeExit close([&] { conn->Close(); });
  bool handed_over = false;
  http::Client client({.dial = [&](const Context&, const NetAddr&) -> Result<StreamPtr> {
                         if (std::exchange(handed_over, true)) return Fail(kErrClosed);
                         return conn;
                       },
                       .tls = std::move(trust),
                       .http2 = false});

  http::RequestHead head{
      .method = "HEAD", .target = url.RequestUri(), .host = url.host, .scheme = url.scheme};
  if (url.user) {
    head.headers.Set("Authorization",
                     http::BasicAuth(url.user->name, url.user->password.value_or("")));
  }
  const auto request = [&](TimePoint since) -> Result<TestResponse> {
    const http::Response response = TRY(client.Do(ctx.WithTimeout(30s), head));
    const Duration delay = Now() - since;
    (void)response.ReadBody(0);  // frees the connection for another request
    return TestResponse{delay, response.status};
  };

  const TestResponse first = TRY(request(start));
  if (!unified) return first;
  const Result<TestResponse> second = request(Now());
  if (!second && url.scheme == "http") {
    log::Errorln("{} failed to get the second response from {}: {}", adapter.Name(), url_text,
                 second.error());
    log::Warnln(
        "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure "
        "better "
        "reliability. Due to some proxy providers hijacking test addresses and not being "
        "compatible "
        "with repeated HEAD requests, using HTTP may result in failed tests.");
  }
  return second.value_or(first);
}

}  // namespace kestrune::adapter
