/*
 * Takes a request through fixed steps, the first that answers ending it: CORS, the dashboard, DNS
 * over HTTPS, the secret, then the route tables. Only the tables lie behind the secret. Dispatch
 * picks a pattern by its segments, has FindNamed put what the path names into the exchange, and
 * then picks the handler by method.
 */
#include "core/Corvane/hub/route/router.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/hub/route/cors.h"
#include "core/Corvane/hub/route/dashboard.h"
#include "core/Corvane/hub/route/routes.h"
#include "core/Corvane/tunnel/tunnel.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::route {
namespace {

using Segments = std::vector<std::string_view>;

// The character after the mount must be a slash: for "/ui", both "/ui" and "/ui/x" match but
// "/uix" does not. A slash at the end of `mount` makes no difference.
bool IsAtOrBelow(std::string_view path, std::string_view mount) {
  mount = TrimSuffix(mount, "/");
  return path.starts_with(mount) && (path.size() == mount.size() || path[mount.size()] == '/');
}

bool IsAuthorized(const Exchange& exchange, std::string_view secret) {
  // A browser can't put a header on a WebSocket request.
  std::string offered = exchange.WantsWebSocket() ? exchange.Parameter("token") : "";
  // A WebSocket request without a token may still use the header, as clients other than browsers
  // can.
  if (offered.empty()) {
    const CutText header = Cut(exchange.head().headers.Get("Authorization"), " ");
    if (header.before == "Bearer") offered = header.after;
  }
  // Compared in constant time, so that the time taken does not tell how much of the offer was
  // right.
  return crypto::ConstantTimeEqual(AsBytes(offered), AsBytes(secret));
}

// Both ends are given to std::equal, so paths of another length never fit: "/group/a/delay" does
// not fit "/group/{proxy}". A pattern's segment must not be empty, as its first character is read.
bool Fits(const Segments& pattern, const Segments& path) {
  return std::equal(pattern.begin(), pattern.end(), path.begin(), path.end(),
                    [](auto wanted, auto given) { return wanted[0] == '{' || wanted == given; });
}

// Uses find, so an unknown name adds nothing to the map and yields null.
template <typename Map>
typename Map::mapped_type Lookup(const Map& map, const std::string& name) {
  const auto found = map.find(name);
  return found != map.end() ? found->second : nullptr;
}

// Whether all that the path names exists.
bool FindNamed(Exchange& exchange, const Segments& pattern, const Segments& path) {
  // One routing serves all the names of the path, so they are looked up in the same state.
  const tunnel::RoutingPtr routing = tunnel::Global().routing();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Decoded only after the path was split, so an escaped slash stays within its name: "a%2Fb" is
    // one segment and becomes "a/b". Text that does not decode is taken as it is.
    const std::string name = PercentDecode(path[i]).value_or(std::string(path[i]));
    bool found = true;
    if (pattern[i] == "{key}") {
      exchange.key = name;
    } else if (pattern[i] == "{proxy}") {
      found = (exchange.proxy = routing->FindProxy(name)) != nullptr;
    } else if (pattern[i] == "{provider}") {
      found = (exchange.provider = Lookup(*routing->providers, name)) != nullptr;
    } else if (pattern[i] == "{rule-provider}") {
      found = (exchange.provider = Lookup(*routing->rule_providers, name)) != nullptr;
    } else if (pattern[i] == "{member}") {
      // Relies on an earlier {provider} segment having set `provider`. Of members with the same
      // name, the first is taken.
      for (const ProxyPtr& member : static_cast<ProxyProvider&>(*exchange.provider).Proxies()) {
        if (!exchange.proxy && member->Name() == name) exchange.proxy = member;
      }
      found = exchange.proxy != nullptr;
    }
    if (!found) return false;
  }
  return true;
}

// The first pattern that fits settles the choice, and later routes count only if they have the
// same pattern. A name that does not exist is therefore a 404 whatever the method, with no other
// pattern tried. If the names exist but the method does not match, the methods gathered on the way
// go into Allow: POST to "/proxies/{proxy}" gets a 405 with "GET, PUT, DELETE".
void Dispatch(Exchange& exchange, std::initializer_list<Routes> families) {
  const Segments path = Fields(exchange.path(), "/");
  std::string_view chosen;
  std::vector<std::string_view> allowed;
  for (const Routes routes : families) {
    for (const Route& route : routes) {
      if (chosen.empty()) {
        const Segments pattern = Fields(route.pattern, "/");
        if (!Fits(pattern, path)) continue;
        if (!FindNamed(exchange, pattern, path)) return exchange.NotFound();
        chosen = route.pattern;
      }
      if (route.pattern != chosen) continue;
      if (route.method == exchange.head().method) return route.handler(exchange);
      allowed.push_back(route.method);
    }
  }
  if (allowed.empty()) return exchange.NotFound();
  exchange.reply_headers().Set("Allow", Join(allowed, ", "));
  exchange.ReplyEmpty(405);
}

}  // namespace

void Router::Handle(Exchange& exchange) const {
  // Comes before the secret, which a browser does not send with a CORS preflight. The headers set
  // here go out with later replies too, refusals included.
  if (ApplyCors(cors, exchange.head(), exchange.reply_headers())) return exchange.ReplyEmpty(200);
  const std::string& path = exchange.path();
  if (!ui_folder.empty() && IsAtOrBelow(path, "/ui")) return ServeDashboard(exchange, ui_folder);
  // The test for a leading slash keeps an empty `doh_path` from matching: without it, a request
  // for "/" would trim to the same empty text.
  if (doh_path.starts_with('/') && TrimSuffix(path, "/") == TrimSuffix(doh_path, "/")) {
    return ServeDoh(exchange);
  }
  if (!secret.empty() && !IsAuthorized(exchange, secret))
    return exchange.Refuse(401, "Unauthorized");
  // Earlier families win where patterns overlap. Without debug, an empty span stands in for the
  // last one.
  Dispatch(exchange,
           {StatusRoutes(), ConfigRoutes(), ProxyRoutes(), RuleRoutes(), ConnectionRoutes(),
            DnsRoutes(), MaintenanceRoutes(), is_debug ? DebugRoutes() : Routes()});
}

}  // namespace kestrune::route
