/*
 * Sends a request and follows its redirects within one client. Each hop builds its head afresh
 * from the current URL and options, and Follow changes both in place, so a header or body dropped
 * at one hop stays away from all later ones. Connections go through the installed inner dial if
 * there is one, and otherwise straight through the dialer.
 */
#include "core/Corvane/component/http/request.h"

#include <atomic>

#include "base/text.h"
#include "base/url.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/dialer/dialer.h"

namespace kestrune::http {
namespace {

constexpr int kMaxRedirects = 10;

constinit std::atomic<InnerDial> inner_dial = nullptr;

TypedValue<std::string>& UserAgent() {
  static TypedValue<std::string> user_agent;
  return user_agent;
}

// The pointer is read once, so the test and the call see the same value. Without an inner dial a
// request that names a proxy fails, rather than going out directly.
Result<StreamPtr> Dial(const Context& ctx, const NetAddr& server, const std::string& proxy) {
  if (const InnerDial dial = inner_dial) return dial(server.ToString(), proxy);
  if (!proxy.empty()) return Fail("proxy {} is not available yet", proxy);
  return dialer::DialContext(ctx, "tcp", server);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RequestHead HeadFor(const Url& url, const RequestOptions& options) {
  RequestHead head{.method = ToUpper(options.method),
                   .target = url.RequestUri(),
                   .host = url.host,
                   .scheme = url.scheme,
                   .headers = options.headers};
  // The host travels in its own field, taken from the URL. A Host header from the caller would
  // still name the first server after a redirect.
  head.headers.Remove("Host");
  if (const std::string agent = UA(); !agent.empty() && !head.headers.Has("User-Agent")) {
    head.headers.Set("User-Agent", agent);
  }
  // A user in the URL takes precedence over an Authorization header from the caller.
  if (url.user) {
    head.headers.Set("Authorization", BasicAuth(url.user->name, url.user->password.value_or("")));
  }
  return head;
}

Status Follow(const ResponseHead& redirect, Url& url, RequestOptions& options) {
  const Url location = TRY(Url::Parse(redirect.headers.Get("Location")), "bad redirect");
  // A relative Location is completed from the current URL: "/b" keeps its scheme and host.
  const Url next = url.Resolve(location);
  // Whoever is on the path could answer in the place of the host that it names.
  if (url.scheme == "https" && next.scheme != "https") {
    return Fail("redirected from https to an unprotected URL");
  }
  const bool same_origin = next.scheme == url.scheme && next.HostPort() == url.HostPort();
  // Moving from http to https on the same host keeps the credentials, although scheme and port
  // differ. For any other change of scheme, host or port they are removed.
  const bool secured = url.scheme == "http" && next.scheme == "https" && next.host == url.host;
  if (!same_origin && !secured) {
    for (const char* secret : {"Authorization", "Cookie"}) options.headers.Remove(secret);
  }
  // 301, 302 and 303 turn a POST into a GET without a body, while 307 and 308 repeat the method
  // and body. HEAD stays HEAD, so no body is asked for.
  if (redirect.status < 307 && !EqualsIgnoreCase(options.method, "HEAD")) {
    options.method = "GET";
    options.body.clear();
  }
  url = next;
  return {};
}

}  // namespace

Result<Response> HttpRequest(const Context& ctx, std::string_view url_text,
                             RequestOptions options) {
  Url url = TRY(Url::Parse(url_text));
  tls::ClientConfig tls = TRY(ca::GetTLSConfig({.zero_trust = options.zero_trust}));
  // The dial callback refers to options, which Follow edits between hops, but it reads only the
  // proxy, and Follow leaves that alone.
  Client client({
      .dial = [&](const Context& c,
                  const NetAddr& to) { return Dial(c, to, options.special_proxy); },
      .tls = std::move(tls),
  });
  // The first request is not a redirect, so up to 11 requests go out; a redirect in answer to the
  // last one ends in the error below.
  for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
    const RequestHead head = HeadFor(url, options);
    Response response = TRY(client.Do(ctx, head, options.body),
                            fmt::format("{} {}://{}", head.method, url.scheme, url.host));
    // A redirect status without a Location cannot be followed, so it is handed back as an ordinary
    // response.
    if (!IsRedirect(response.status) || !response.headers.Has("Location")) return response;
    TRY(Follow(response, url, options));
  }
  return Fail("stopped after {} redirects", kMaxRedirects);
}

std::string UA() { return UserAgent().Load(); }

void SetUA(std::string user_agent) { UserAgent().Store(std::move(user_agent)); }

void SetInnerDial(InnerDial dial) { inner_dial = dial; }

}  // namespace kestrune::http
