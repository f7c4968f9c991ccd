#include "core/Corvane/tunnel/routing.h"

#include <algorithm>

#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/log/log.h"

namespace kestrune::tunnel {
namespace {

// The proxy itself, or the member that it stands for, if that is of one of the kinds.
ProxyPtr FindKind(ProxyPtr proxy, const Metadata& metadata,
                  std::initializer_list<AdapterType> kinds) {
  while (proxy != nullptr && std::find(kinds.begin(), kinds.end(), proxy->Type()) == kinds.end()) {
    proxy = proxy->Unwrap(metadata, /*touch=*/false);
  }
  return proxy;
}

// The choice of a proxy for one connection. Each costly look-up is made at most once.
class Selection {
 public:
  Selection(const Routing& routing, Metadata& metadata) : routing_(routing), metadata_(metadata) {}

  Result<Route> Run() {
    if (!metadata_.special_proxy.empty()) return Named(metadata_.special_proxy);
    ApplyHosts();
    if (routing_.find_process_mode == process::FindProcessMode::kAlways) FindProcess();
    if (routing_.mode == TunnelMode::kGlobal) return Named("GLOBAL");
    if (routing_.mode == TunnelMode::kDirect) return Named("DIRECT");

    RuleMatchHelper helper{.resolve_ip = [this] { ResolveIP(); },
                           .check_pass_rule = [this](auto name) { return IsPassRule(name); }};
    if (routing_.find_process_mode == process::FindProcessMode::kStrict) {
      helper.find_process = [this] { FindProcess(); };
    }
    while (true) {
      Route route = TRY(FirstUsable(helper));
      if (route.proxy->Type() != AdapterType::kRematch || !Rematch(*route.proxy)) return route;
    }
  }

 private:
  Result<Route> Named(std::string_view name) const {
    ProxyPtr proxy = routing_.FindProxy(name);
    if (proxy == nullptr) return Fail("proxy {} not found", name);
    return Route{std::move(proxy)};
  }

  void ApplyHosts() {
    if (metadata_.host.empty()) return;
    const auto entry = resolver::DefaultHosts()->Search(metadata_.host, /*as_domain=*/false);
    if (entry.found) metadata_.dst_ip = entry.value->RandIP().value_or(metadata_.dst_ip);
  }

  void ResolveIP() {
    if (metadata_.Resolved() || metadata_.host.empty() || std::exchange(asked_dns_, true)) return;
    const Result<IpAddr> ip =
        resolver::ResolveIPWithResolver(Context().WithTimeout(resolver::kDefaultDNSTimeout),
                                        metadata_.host, resolver::DefaultResolver());
    if (!ip) return log::Debugln("[DNS] resolve {} error: {}", metadata_.host, ip.error());
    log::Debugln("[DNS] {} --> {}", metadata_.host, *ip);
    metadata_.dst_ip = *ip;
  }

  void FindProcess() {
    if (metadata_.type == InboundType::kInner || std::exchange(asked_process_, true)) return;
    if (const Status found = process::FindProcess(metadata_); !found) {
      log::Debugln("[Process] find process error for {}: {}", metadata_, found.error());
    }
  }

  bool IsPassRule(std::string_view name) const {
    return FindKind(routing_.FindProxy(name), metadata_, {AdapterType::kPassRule}) != nullptr;
  }

  const rules::RuleList& Rules() const {
    const auto named = routing_.sub_rules->find(metadata_.special_rules);
    if (named == routing_.sub_rules->end()) {
      log::Debugln("[Rule] use default rules");
      return *routing_.rules;
    }
    log::Debugln("[Rule] use {} rules", named->first);
    return *named->second;
  }

  // A group that stands for a rematch adapter gives that adapter.
  Result<Route> FirstUsable(const RuleMatchHelper& helper) {
    const rules::RuleList& list = Rules();
    for (auto hit = list.Match(metadata_, helper); hit;
         hit = list.Match(metadata_, helper, hit->index + 1)) {
      ProxyPtr proxy = routing_.FindProxy(hit->adapter);
      if (proxy == nullptr) continue;
      const RulePtr& rule = list.rules()[hit->index];
      ProxyPtr special = FindKind(proxy, metadata_, {AdapterType::kPass, AdapterType::kRematch});
      if (special != nullptr && special->Type() == AdapterType::kRematch) {
        log::Debugln("{} match Rematch rule", special->Name());
        return Route{std::move(special), rule};
      }
      if (special != nullptr) {
        log::Debugln("{} match Pass rule", special->Name());
      } else if (metadata_.network == NetWork::kUdp && !proxy->SupportUDP()) {
        log::Debugln("{} UDP is not supported", proxy->Name());
      } else {
        return Route{std::move(proxy), rule};
      }
    }
    return Named("DIRECT");
  }

  // Lets the adapter change the record. False when the rules are not to be matched again.
  bool Rematch(Proxy& adapter) {
    const std::string& name = adapter.Name();
    if (std::find(rematched_.begin(), rematched_.end(), name) != rematched_.end()) {
      log::Warnln("[Rule] rematch cycle detected on {}", name);
      return false;
    }
    rematched_.push_back(name);
    const Result<ConnPtr> conn = adapter.DialContext(Context(), metadata_);
    if (!conn) {
      log::Warnln("[Rule] rematch proxy {} failed to update metadata: {}", name, conn.error());
      return false;
    }
    (*conn)->Close();
    log::Debugln("[Rule] rematch proxy {} update metadata to rematch-name={} sub-rule={}", name,
                 Quote(metadata_.rematch_name), Quote(metadata_.special_rules));
    return true;
  }

  const Routing& routing_;
  Metadata& metadata_;
  bool asked_dns_ = false;
  bool asked_process_ = false;
  std::vector<std::string> rematched_;
};

}  // namespace

std::string_view ToString(TunnelStatus status) {
  static constexpr std::string_view kNames[] = {"suspend", "inner", "running"};
  return EnumText(status, kNames);
}

bool Routing::Admits(const Metadata& metadata) const {
  return status == TunnelStatus::kRunning ||
         (status == TunnelStatus::kInner && metadata.type == InboundType::kInner);
}

ProxyPtr Routing::FindProxy(std::string_view name) const {
  const auto found = proxies->find(name);
  return found == proxies->end() ? nullptr : found->second;
}

Result<Route> Routing::ResolveMetadata(Metadata& metadata) const {
  return Selection(*this, metadata).Run();
}

}  // namespace kestrune::tunnel
