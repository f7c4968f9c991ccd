/*
 * Serves the requests that list proxies, groups and providers, choose a group's member, measure
 * delays and refresh providers. The router has already looked up what the path names and left it
 * in the exchange's `proxy` or `provider`, so handlers use these without a null check. A choice
 * made or dropped here is applied to the group and also written to the cache file. The same
 * handlers serve a proxy reached by its own name and one reached as a provider's member.
 */
#include "base/codec.h"
#include "base/text.h"
#include "core/Corvane/adapter/outboundgroup/group.h"
#include "core/Corvane/component/profile/cachefile/cache_file.h"
#include "core/Corvane/hub/route/routes.h"
#include "core/Corvane/tunnel/tunnel.h"

namespace kestrune::route {
namespace {

using outboundgroup::ProxyGroup;
using outboundgroup::SelectAble;

// The cast is made on the adapter within the proxy, not on the proxy itself. Null means that it is
// of another kind, which callers use as their test.
template <typename Kind>
std::shared_ptr<Kind> As(const ProxyPtr& proxy) {
  return std::dynamic_pointer_cast<Kind>(proxy->Adapter());
}

// `entries` refers into `reply`, so `reply` must stay in place until the loop ends. The yield
// keeps a long table from holding up other tasks.
void ReplyTable(Exchange& exchange, std::string_view key, const auto& table) {
  Value reply;
  ValueMap& entries = reply.Slot(key).MutableMap();
  for (const auto& [name, entry] : table) {
    entries.Set(name, entry->MarshalJSON());
    YieldOccasionally();
  }
  exchange.ReplyJson(reply);
}

// What a delay test takes from the query: `url`, `timeout` in milliseconds, and `expected`, ranges
// of numbers that fit 16 bits.
struct DelayTest {
  std::string url;
  Duration timeout;
  IntRanges<uint16_t> expected;
};

// The type argument bounds the timeout: int16_t, for one proxy, ends at 32767 ms, so 40000 fits
// only the int32_t used for a group. A parameter that does not parse fails the whole, which
// callers answer with a 400.
template <typename Milliseconds>
Result<DelayTest> ParseDelayTest(const Exchange& exchange) {
  const Milliseconds timeout = TRY(ParseInt<Milliseconds>(exchange.Parameter("timeout")));
  auto expected = TRY(NewUnsignedRanges<uint16_t>(exchange.Parameter("expected")));
  return DelayTest{exchange.Parameter("url"), timeout * 1ms, std::move(expected)};
}

// Lets an automatic group choose again. False for any other kind of proxy.
bool Unfix(const ProxyPtr& proxy) {
  const auto group = As<SelectAble>(proxy);
  // A selector has no choice of its own to go back to, so its selection stays.
  if (!group || proxy->Type() == AdapterType::kSelector) return false;
  group->ForceSet("");
  // The cached choice is cleared with the live one, or the two would disagree.
  cachefile::Cache().SetSelected(proxy->Name(), "");
  return true;
}

void GetProxies(Exchange& exchange) {
  // The temporary routing pointer lives until the end of this statement, so it holds the table for
  // the whole call.
  ReplyTable(exchange, "proxies", *tunnel::Global().routing()->proxies);
}

void GetProxy(Exchange& exchange) { exchange.ReplyJson(exchange.proxy->MarshalJSON()); }

void GetProxyDelay(Exchange& exchange) {
  const Result<DelayTest> test = ParseDelayTest<int16_t>(exchange);
  if (!test) return exchange.RefuseBody();
  // Not the request's context: a client that leaves must not get the proxy recorded as dead.
  const Context ctx = Context().WithTimeout(test->timeout);
  // A failed test becomes 0, which stands for no delay below.
  const uint16_t delay = exchange.proxy->URLTest(ctx, test->url, test->expected).value_or(0);
  // Asked before the delay is looked at: a test cut off by its timeout also yields 0 and would
  // otherwise be answered with 503 instead of 504.
  if (ctx.IsDone()) return exchange.Refuse(504, "Timeout");
  if (delay == 0) return exchange.Refuse(503, "An error occurred in the delay test");
  exchange.ReplyJson(ValueMap{{"delay", delay}});
}

void UpdateProxy(Exchange& exchange) {
  const Result<Value> body = exchange.ReadJson();
  std::string name;
  // The order matters: `body` may be read only if it holds a value, and indexed by name only if it
  // is a map.
  if (!body || !body->IsMap() || !Decode((*body)["name"], name)) return exchange.RefuseBody();
  const auto group = As<SelectAble>(exchange.proxy);
  if (!group) return exchange.Refuse(400, "Must be a Selector");
  if (const Status set = group->Set(name); !set) {
    return exchange.Refuse(400, "Selector update error: " + set.error().text());
  }
  // Reached only once the group has taken the name, so a refused name never gets into the cache.
  cachefile::Cache().SetSelected(exchange.proxy->Name(), name);
  exchange.ReplyEmpty();
}

// A selector, or a proxy that is no group, is answered with 400.
void UnfixProxy(Exchange& exchange) {
  if (!Unfix(exchange.proxy)) return exchange.RefuseBody();
  exchange.ReplyEmpty();
}

void GetGroups(Exchange& exchange) {
  const tunnel::RoutingPtr routing = tunnel::Global().routing();
  // The list is put in place up front, so a table without groups still gives an empty list.
  Value reply = ValueMap{{"proxies", ValueList()}};
  for (const auto& [name, proxy] : *routing->proxies) {
    if (As<ProxyGroup>(proxy)) reply.Slot("proxies").Append(proxy->MarshalJSON());
  }
  exchange.ReplyJson(reply);
}

void GetGroup(Exchange& exchange) {
  if (!As<ProxyGroup>(exchange.proxy)) return exchange.NotFound();
  GetProxy(exchange);
}

void GetGroupDelay(Exchange& exchange) {
  const auto group = As<ProxyGroup>(exchange.proxy);
  if (!group) return exchange.NotFound();
  const Result<DelayTest> test = ParseDelayTest<int32_t>(exchange);
  if (!test) return exchange.RefuseBody();
  // Comes after the checks, so a malformed request leaves the group's fixed choice alone. The
  // result is ignored because a selector is tested too, just without losing its selection.
  Unfix(exchange.proxy);
  // Left to run for a client who has gone, it would hold a connection through each member for as
  // long as the URL's server kept silent. A test called off records nothing of the members.
  exchange.EndWithClient();
  const auto delays =
      group->URLTest(exchange.context().WithTimeout(test->timeout), test->url, test->expected);
  if (!delays) return exchange.Refuse(504, delays.error().text());
  exchange.ReplyJson(Encode(*delays));
}

void GetProxyProviders(Exchange& exchange) {
  ReplyTable(exchange, "providers", *tunnel::Global().Providers());
}

void GetRuleProviders(Exchange& exchange) {
  ReplyTable(exchange, "providers", *tunnel::Global().RuleProviders());
}

void GetProvider(Exchange& exchange) { exchange.ReplyJson(exchange.provider->MarshalJSON()); }

void UpdateProvider(Exchange& exchange) { exchange.ReplyOutcome(exchange.provider->Update(), 503); }

void CheckProvider(Exchange& exchange) {
  // The cast is unchecked. It holds because this route's {provider} is looked up among the proxy
  // providers; a route with {rule-provider} must not lead here.
  static_cast<ProxyProvider&>(*exchange.provider).HealthCheck();
  exchange.ReplyEmpty();
}

}  // namespace

// Order matters where two patterns fit one path. "/providers/proxies/a/healthcheck" also fits
// {provider}/{member}, so the healthcheck pattern stands first; after it, the path would be taken
// for a member named "healthcheck". Routes that differ only in method must spell the pattern
// alike, since the router compares its text.
Routes ProxyRoutes() {
  static constexpr Route kRoutes[] = {
      {"GET", "/proxies", GetProxies},
      {"GET", "/proxies/{proxy}", GetProxy},
      {"PUT", "/proxies/{proxy}", UpdateProxy},
      {"DELETE", "/proxies/{proxy}", UnfixProxy},
      {"GET", "/proxies/{proxy}/delay", GetProxyDelay},
      {"GET", "/group", GetGroups},
      {"GET", "/group/{proxy}", GetGroup},
      {"GET", "/group/{proxy}/delay", GetGroupDelay},
      {"GET", "/providers/proxies", GetProxyProviders},
      {"GET", "/providers/proxies/{provider}", GetProvider},
      {"PUT", "/providers/proxies/{provider}", UpdateProvider},
      {"GET", "/providers/proxies/{provider}/healthcheck", CheckProvider},
      {"GET", "/providers/proxies/{provider}/{member}", GetProxy},
      {"GET", "/providers/proxies/{provider}/{member}/healthcheck", GetProxyDelay},
      {"GET", "/providers/rules", GetRuleProviders},
      {"PUT", "/providers/rules/{rule-provider}", UpdateProvider}};
  return kRoutes;
}

}  // namespace kestrune::route
