#include "base/text.h"
#include "core/Corvane/adapter/outboundgroup/kinds.h"
#include "core/Corvane/adapter/provider/provider.h"
#include "core/Corvane/constant/test_url.h"
#include "core/Corvane/log/log.h"

namespace kestrune::outboundgroup {
namespace {

constexpr int kDefaultInterval = 300;

// The keys that only one kind of group has.
struct KindOption {
  std::string default_selected;
  uint16_t tolerance = 0;
  std::string strategy;

  static void Describe(FieldTable<KindOption>& field) {
    field("default-selected", &KindOption::default_selected);
    field("tolerance", &KindOption::tolerance);
    field("strategy", &KindOption::strategy);
  }
};

void ReportRemovedKeys(const Value& mapping, const std::string& name) {
  for (const std::string_view key : {"routing-mark", "interface-name", "dialer-proxy"}) {
    if (!mapping.Contains(key)) continue;
    log::Errorln(
        "The group [{}] with {} configuration {}, please set it directly on the proxy instead",
        name, key, key == "dialer-proxy" ? "is not allowed" : "was removed");
  }
}

void IncludeAll(GroupCommonOption& option, const provider::NamePatterns& filters,
                const GroupScope& scope) {
  if (option.include_all || option.include_all_providers) option.use = scope.all_providers;
  if (!option.include_all && !option.include_all_proxies) return;
  for (const std::string& name : scope.all_proxies) {
    if (filters.empty() || filters.AnyMatches(name)) option.proxies.push_back(name);
  }
  if (option.proxies.empty() && option.use.empty()) option.proxies = {option.empty_fallback};
}

// Also settles the option's test URL.
Result<std::vector<ProxyProviderPtr>> UseProviders(GroupCommonOption& option,
                                                   const IntRanges<uint16_t>& expected,
                                                   const ProxyProviderMap& known) {
  std::vector<ProxyProviderPtr> providers;
  for (const std::string& name : option.use) {
    const auto found = known.find(name);
    if (found == known.end()) return Fail("'{}' not found", name);
    if (found->second->VehicleType() == VehicleType::kCompatible) {
      return Fail("proxy group {} can't contains in `use`", name);
    }
    providers.push_back(found->second);
  }
  const bool has_own_url = !option.url.empty();
  for (const ProxyProviderPtr& provider : providers) {
    if (has_own_url) {
      provider->RegisterHealthCheckTask(option.url, expected, option.filter,
                                        std::max(option.interval, 0));
    } else if (option.url.empty()) {
      option.url = provider->HealthCheckURL();
    }
  }
  if (option.url.empty()) option.url = DefaultTestURL();
  return providers;
}

// The provider of the proxies that the group lists by name.
Result<ProxyProviderPtr> AddOwnProvider(const GroupCommonOption& option,
                                        const IntRanges<uint16_t>& expected,
                                        const GroupScope& scope) {
  std::vector<ProxyPtr> proxies;
  for (const std::string& name : option.proxies) {
    const auto found = scope.proxies.find(name);
    if (found == scope.proxies.end()) return Fail("'{}' not found", name);
    proxies.push_back(found->second);
  }
  if (scope.providers.contains(option.name)) return Fail("duplicate provider name");
  const int interval =
      option.interval == 0 && option.type != "select" ? kDefaultInterval : option.interval;
  const ProxyProviderPtr own = TRY(provider::NewCompatibleProvider(
      option.name, std::move(proxies),
      {option.url, option.timeout, interval, option.lazy, expected}));
  return scope.providers[option.name] = own;
}

Result<MemberSources> ResolveMembers(GroupCommonOption& option, const GroupScope& scope) {
  MemberSources sources;
  if (option.empty_fallback.empty()) option.empty_fallback = "COMPATIBLE";
  const auto fallback = scope.proxies.find(option.empty_fallback);
  if (fallback == scope.proxies.end() || IsGroup(fallback->second->Type())) {
    return Fail("empty fallback proxy '{}' not found", option.empty_fallback);
  }
  sources.empty_fallback = fallback->second;
  sources.filters = TRY(provider::NamePatterns::Compile(option.filter), "invalid filter regex");
  sources.exclude_filters =
      TRY(provider::NamePatterns::Compile(option.exclude_filter), "invalid excludeFilter regex");

  IncludeAll(option, sources.filters, scope);
  if (option.proxies.empty() && option.use.empty()) return Fail("`use` or `proxies` missing");
  const auto expected = TRY(NewUnsignedRanges<uint16_t>(option.expected_status));
  option.expected_status = expected.empty() ? "*" : std::string(Trim(option.expected_status));

  sources.providers = TRY(UseProviders(option, expected, scope.providers));
  if (!option.proxies.empty()) {
    const ProxyProviderPtr own = TRY(AddOwnProvider(option, expected, scope));
    sources.providers.insert(sources.providers.begin(), own);
  }
  return sources;
}

}  // namespace

void GroupCommonOption::Describe(FieldTable<GroupCommonOption>& field) {
  field("name", &GroupCommonOption::name, kRequired);
  field("type", &GroupCommonOption::type, kRequired);
  field("proxies", &GroupCommonOption::proxies);
  field("use", &GroupCommonOption::use);
  field("url", &GroupCommonOption::url);
  field("interval", &GroupCommonOption::interval);
  field("timeout", &GroupCommonOption::timeout);
  field("max-failed-times", &GroupCommonOption::max_failed_times);
  field("empty-fallback", &GroupCommonOption::empty_fallback);
  field("lazy", &GroupCommonOption::lazy);
  field("disable-udp", &GroupCommonOption::disable_udp);
  field("filter", &GroupCommonOption::filter);
  field("exclude-filter", &GroupCommonOption::exclude_filter);
  field("exclude-type", &GroupCommonOption::exclude_type);
  field("expected-status", &GroupCommonOption::expected_status);
  field("include-all", &GroupCommonOption::include_all);
  field("include-all-proxies", &GroupCommonOption::include_all_proxies);
  field("include-all-providers", &GroupCommonOption::include_all_providers);
  field("hidden", &GroupCommonOption::hidden);
  field("icon", &GroupCommonOption::icon);
}

Result<ProxyGroupPtr> ParseProxyGroup(const Value& mapping, const GroupScope& scope) {
  GroupCommonOption option;
  if (!Decode(mapping, option, kGroupDecoder) || option.type.empty() || option.name.empty()) {
    return Fail("format error");
  }
  ReportRemovedKeys(mapping, option.name);
  MemberSources sources = TRY(ResolveMembers(option, scope), option.name);

  const auto kind = TRY(DecodeAs<KindOption>(mapping, kGroupDecoder));
  if (option.type == "select")
    return NewSelector(option, std::move(sources), kind.default_selected);
  if (option.type == "url-test") return NewURLTest(option, std::move(sources), kind.tolerance);
  if (option.type == "fallback") return NewFallback(option, std::move(sources));
  if (option.type == "load-balance")
    return NewLoadBalance(option, std::move(sources), kind.strategy);
  if (option.type == "relay") {
    return Fail(
        "unsupported type: The group [{}] with relay type was removed, please using dialer-proxy "
        "instead",
        option.name);
  }
  return Fail("unsupported type: {}", option.type);
}

}  // namespace kestrune::outboundgroup
