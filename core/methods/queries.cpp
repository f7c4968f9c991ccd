/*
 * Answers the app's calls by looking up live objects in the tunnel, the executor and the
 * statistics manager, then acting on them or turning them into Value records. AddTo enters the
 * handlers in the method table, through which calls reach them. GetProxies and the provider
 * methods hold the shared lock only while they gather names and pointers, and do the longer work
 * after letting go. ChangeProxy, CloseConnections and ResetConnections hold it from start to end,
 * so they never interleave with another holder.
 */
#include "core/methods/queries.h"

#include "base/scope_exit.h"
#include "base/time_text.h"
#include "core/Corvane/adapter/outboundgroup/group.h"
#include "core/Corvane/adapter/provider/provider.h"
#include "core/Corvane/component/mmdb/mmdb.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/component/updater/geo_updater.h"
#include "core/Corvane/constant/test_url.h"
#include "core/Corvane/hub/executor/executor.h"
#include "core/Corvane/tunnel/statistic/manager.h"
#include "core/Corvane/tunnel/tunnel.h"
#include "core/methods/events.h"

namespace kestrune::methods {
namespace {

constexpr char kNoSuchProvider[] = "external provider is not exist";
// One day in milliseconds, 86,400,000; TestDelay cuts longer timeouts down to it.
constexpr int64_t kLongestTimeout = 24 * 60 * 60 * 1000;

// A provider's proxy wins over a configured one of the same name.
ProxyPtr FindAnyProxy(const std::string& name) {
  // Both lookups below use this one routing object, so they agree even if the tunnel is given
  // another meanwhile.
  const tunnel::RoutingPtr routing = tunnel::Global().routing();
  ProxyPtr found = routing->FindProxy(name);
  for (const auto& [provider_name, provider] : *routing->providers) {
    // Compatible providers are passed over here and in ExternalProviders, so their proxies never
    // replace the one found above.
    if (provider->VehicleType() == VehicleType::kCompatible) continue;
    for (const ProxyPtr& proxy : provider->Proxies()) {
      // The loop goes on after a match, so where several providers carry the name, the last one in
      // the map's order wins.
      if (proxy->Name() == name) found = proxy;
    }
  }
  return found;
}

// A rule provider hides a proxy provider of the same name.
std::map<std::string, ProviderPtr> ExternalProviders(Mutex& handler_lock) {
  // Held until the map is filled. Callers then work on their own copy of the pointers, without the
  // lock.
  const std::lock_guard lock(handler_lock);
  const tunnel::RoutingPtr routing = tunnel::Global().routing();
  std::map<std::string, ProviderPtr> providers;
  for (const auto& [name, provider] : *routing->providers) {
    if (provider->VehicleType() != VehicleType::kCompatible) providers[name] = provider;
  }
  for (const auto& [name, provider] : *routing->rule_providers) providers[name] = provider;
  return providers;
}

// Null for one without a file of its own.
Value ProviderRecord(Provider* provider) {
  // A null provider passes through the cast as null, so callers may hand in the outcome of a
  // failed lookup and get a null record.
  auto* const fetched = dynamic_cast<resource::Fetched*>(provider);
  if (fetched == nullptr) return {};
  const resource::Fetcher& fetcher = fetched->fetcher();
  const auto* const proxy_set = dynamic_cast<provider::ProxySetProvider*>(provider);
  // Only a proxy set can have subscription info. For other providers, and for a set that has none,
  // the field stays in the record as null.
  const auto quota = proxy_set != nullptr ? proxy_set->GetSubscriptionInfo() : std::nullopt;
  return ValueMap{{"name", fetcher.Name()},
                  {"type", ToString(provider->Type())},
                  {"vehicle-type", ToString(provider->VehicleType())},
                  {"count", provider->Count()},
                  {"path", fetcher.vehicle().Path()},
                  {"update-at", FormatRfc3339(fetcher.UpdatedAt())},
                  {"subscription-info", quota ? quota->MarshalJSON() : Value()}};
}

Value TrafficRecord(const statistic::Traffic& traffic) {
  return ValueMap{{"up", traffic.upload}, {"down", traffic.download}};
}

}  // namespace

struct Queries::ChangeProxyParams {
  std::string group_name;
  std::string proxy_name;

  static void Describe(FieldTable<ChangeProxyParams>& field) {
    field("group-name", &ChangeProxyParams::group_name);
    field("proxy-name", &ChangeProxyParams::proxy_name);
  }
};

struct Queries::TestDelayParams {
  std::string proxy_name;
  std::string test_url;
  int64_t timeout = 0;  // milliseconds

  static void Describe(FieldTable<TestDelayParams>& field) {
    field("proxy-name", &TestDelayParams::proxy_name);
    field("test-url", &TestDelayParams::test_url);
    field("timeout", &TestDelayParams::timeout);
  }
};

struct Queries::SideLoadParams {
  std::string provider_name;
  std::string data;

  static void Describe(FieldTable<SideLoadParams>& field) {
    // The keys here must match the app's spelling exactly; this one is in camel case, unlike the
    // hyphenated keys of the other parameter types.
    field("providerName", &SideLoadParams::provider_name);
    field("data", &SideLoadParams::data, kSecret);
  }
};

// The entries are bound to this object, so it must outlive the table's use.
void Queries::AddTo(link::MethodTable& table) {
  table["getProxies"] = link::Bind(this, &Queries::GetProxies);
  table["changeProxy"] = link::Bind(this, &Queries::ChangeProxy);
  table["asyncTestDelay"] = link::Bind(this, &Queries::TestDelay);
  table["getConnections"] = link::Bind(this, &Queries::GetConnections);
  table["closeConnection"] = link::Bind(this, &Queries::CloseConnection);
  table["closeConnections"] = link::Bind(this, &Queries::CloseConnections);
  table["resetConnections"] = link::Bind(this, &Queries::ResetConnections);
  table["getTraffic"] = link::Bind(this, &Queries::GetTraffic);
  table["getTotalTraffic"] = link::Bind(this, &Queries::GetTotalTraffic);
  table["resetTraffic"] = link::Bind(this, &Queries::ResetTraffic);
  table["getMemory"] = link::Bind(this, &Queries::GetMemory);
  table["updateGeoData"] = link::Bind(this, &Queries::UpdateGeoData);
  table["getCountryCode"] = link::Bind(this, &Queries::GetCountryCode);
  table["getExternalProviders"] = link::Bind(this, &Queries::GetExternalProviders);
  table["getExternalProvider"] = link::Bind(this, &Queries::GetExternalProvider);
  table["updateExternalProvider"] = link::Bind(this, &Queries::UpdateExternalProvider);
  table["sideLoadExternalProvider"] = link::Bind(this, &Queries::SideLoadExternalProvider);
}

// Gives the proxies by name under "proxies", and under "all" the names of the groups in the
// configured order. For names Auto (a group) and node1 (a plain proxy), "all" holds the global
// group, then Auto.
Value Queries::GetProxies() {
  std::unique_lock lock(lock_);
  const config::Texts names = executor::GetProxyNameList();
  const ProxyMap proxies = tunnel::Global().ProxiesWithProviders();
  // The names and proxies are now local copies. Building the records yields to other tasks, which
  // must not find the lock taken meanwhile.
  lock.unlock();

  ValueList groups;
  const bool global_listed =
      std::find(names.begin(), names.end(), config::kGlobalGroup) != names.end();
  // The global group goes first when the configuration doesn't list it. When it does, the loop
  // below adds it at its own place, so it never appears twice.
  if (!global_listed && proxies.contains(config::kGlobalGroup))
    groups.push_back(config::kGlobalGroup);
  for (const std::string& name : names) {
    const auto found = proxies.find(name);
    if (found != proxies.end() && IsGroup(found->second->Type())) groups.push_back(name);
  }
  Value answer = ValueMap{{"proxies", ValueMap()}, {"all", std::move(groups)}};
  // Refers into the answer itself, so the records are written in place and the table isn't copied.
  Value& table = answer.Slot("proxies");
  for (const auto& [name, proxy] : proxies) {
    table.Set(name, proxy->MarshalJSON());
    YieldOccasionally();
  }
  return answer;
}

// Looks for the group among the tunnel's own proxies first and in the providers only after that.
// An empty proxy name skips Set and goes straight to ForceSet. A name that Set refuses is forced
// too, so the answer is empty even for a member not there yet.
std::string Queries::ChangeProxy(const ChangeProxyParams& params) {
  const std::lock_guard lock(lock_);
  // A server that a provider happens to name like the group must not hide it.
  ProxyPtr proxy = tunnel::Global().FindProxy(params.group_name);
  if (!proxy) proxy = FindAnyProxy(params.group_name);
  if (!proxy) return "Not found group";
  const auto group = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
  if (!group) return "Group is not selectable";
  // A member that isn't there yet may come with a provider that is still loading.
  if (params.proxy_name.empty() || !group->Set(params.proxy_name))
    group->ForceSet(params.proxy_name);
  return "";
}

// Waits for one of the delay slots before doing anything else, so the timeout doesn't count the
// time spent queueing. The handler lock isn't taken, and a slow test therefore doesn't hold up
// ChangeProxy.
Value Queries::TestDelay(const TestDelayParams& params) {
  (void)delay_slots_.Acquire();
  // Gives the slot back on every way out, an exception included; a lost slot would lower the
  // number of tests that can run together for good.
  const ScopeExit release([&] { delay_slots_.Release(); });
  const std::string url = params.test_url.empty() ? DefaultTestURL() : params.test_url;
  // A negative timeout becomes 0, and 90,000,000 becomes 86,400,000.
  const std::chrono::milliseconds timeout(std::clamp<int64_t>(params.timeout, 0, kLongestTimeout));
  const ProxyPtr proxy = FindAnyProxy(params.proxy_name);
  // An unknown proxy and a failed test both give a delay of 0; the app can't tell them apart by
  // the record.
  const uint16_t delay =
      proxy ? proxy->URLTest(Context().WithTimeout(timeout), url, {}).value_or(0) : 0;
  return DelayRecord(url, params.proxy_name, delay);
}

Value Queries::GetConnections() { return statistic::GlobalManager().Snapshot(); }

// True means that the connection was still tracked when asked for, and says nothing of how closing
// it went.
bool Queries::CloseConnection(const std::string& id) {
  const statistic::TrackerPtr tracker = statistic::GlobalManager().Get(id);
  if (tracker) tracker->Close();
  return tracker != nullptr;
}

void Queries::CloseConnections() {
  // After a change of proxy or configuration that was asked for before, or clients would come
  // straight back through the old one.
  const std::lock_guard lock(lock_);
  statistic::GlobalManager().Range([](const statistic::TrackerPtr& tracker) {
    tracker->Close();
    return true;
  });
}

// Concerns the resolver's connections only; the tracked ones are left to CloseConnections.
void Queries::ResetConnections() {
  const std::lock_guard lock(lock_);
  resolver::ResetConnection();
}

Value Queries::GetTraffic(const bool& only_proxy) {
  return TrafficRecord(statistic::GlobalManager().NowTraffic(only_proxy));
}

Value Queries::GetTotalTraffic(const bool& only_proxy) {
  return TrafficRecord(statistic::GlobalManager().TotalTraffic(only_proxy));
}

void Queries::ResetTraffic() { statistic::GlobalManager().ResetStatistic(); }

uint64_t Queries::GetMemory() { return statistic::GlobalManager().Memory(); }

// The outcome reaches the app as events.
std::string Queries::UpdateGeoData(const std::string& kind) {
  // Kinds are compared exactly, case included. One that matches no row starts nothing, and the
  // answer is empty all the same.
  static constexpr std::pair<std::string_view, Status (*)()> kUpdates[] = {
      {"ASN", updater::UpdateASN},
      {"MMDB", updater::UpdateMMDB},
      {"GEOIP", updater::UpdateGeoIp},
      {"GEOSITE", updater::UpdateGeoSite}};
  for (const auto& row : kUpdates) {
    // The update runs in a task of its own, so the call returns without waiting for it. The task
    // captures the function pointer by value and needs nothing from this call's stack.
    if (row.first == kind) Spawn([update = row.second] { (void)update(); });
  }
  return "";
}

// Answers with the first code when the database gives several, and with an empty text when the
// address doesn't parse, the database can't be had or no code is found.
std::string Queries::GetCountryCode(const std::string& ip) {
  const IpAddr addr = IpAddr::ParseOrNone(ip);
  const Result<mmdb::ReaderPtr> reader = mmdb::IPInstance();
  if (!reader || !addr.IsValid()) return "";
  const std::vector<std::string> codes = (*reader)->LookupCode(addr);
  return codes.empty() ? "" : codes[0];
}

Value Queries::GetExternalProviders() {
  Value list = ValueList();
  for (const auto& [name, provider] : ExternalProviders(lock_)) {
    // Providers without a file of their own give a null record and are left out, so the list holds
    // no nulls.
    if (Value record = ProviderRecord(provider.get()); !record.IsNull())
      list.Append(std::move(record));
  }
  return list;
}

Value Queries::GetExternalProvider(const std::string& name) {
  // An unknown name makes the index operator add a null pointer to the temporary map, and the
  // record comes out null. The map lives until the end of the statement, which keeps the raw
  // pointer valid during the call.
  return ProviderRecord(ExternalProviders(lock_)[name].get());
}

std::string Queries::UpdateExternalProvider(const std::string& name) {
  // Must be a copy of the pointer, as the temporary map is gone after this line. The update then
  // runs without the handler lock.
  const ProviderPtr provider = ExternalProviders(lock_)[name];
  if (!provider) return kNoSuchProvider;
  const Status updated = provider->Update();
  return updated ? "" : updated.error().text();
}

// Hands data supplied by the app to the provider's fetcher in place of an Update call.
std::string Queries::SideLoadExternalProvider(const SideLoadParams& params) {
  const ProviderPtr provider = ExternalProviders(lock_)[params.provider_name];
  if (!provider) return kNoSuchProvider;
  auto* const fetched = dynamic_cast<resource::Fetched*>(provider.get());
  if (fetched == nullptr) return "not external provider";
  // Only failure is reported; the bool of a successful load is dropped.
  const Result<bool> loaded = fetched->fetcher().SideUpdate(params.data);
  return loaded ? "" : loaded.error().text();
}

}  // namespace kestrune::methods
