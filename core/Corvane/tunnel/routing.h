// Everything that decides where a connection goes, as one immutable value. A connection takes the
// current one when it is admitted and uses no other, so routing holds no lock and a reload waits
// for nobody.
#pragma once

#include "core/Corvane/component/process/process.h"
#include "core/Corvane/constant/provider.h"
#include "core/Corvane/rules/rule_list.h"

namespace kestrune::sniffer {
class Dispatcher;
}

namespace kestrune::tunnel {

// Which connections are admitted: none, only the engine's own, or all.
enum class TunnelStatus : int32_t { kSuspend, kInner, kRunning };

std::string_view ToString(TunnelStatus status);

struct Route {
  ProxyPtr proxy;
  RulePtr rule;  // null when no rule chose the proxy
};

struct Routing {
  TunnelStatus status = TunnelStatus::kSuspend;
  TunnelMode mode = TunnelMode::kRule;
  process::FindProcessMode find_process_mode = process::FindProcessMode::kStrict;
  std::shared_ptr<const rules::RuleList> rules = std::make_shared<rules::RuleList>();
  std::shared_ptr<const rules::SubRules> sub_rules = std::make_shared<rules::SubRules>();
  std::shared_ptr<const RuleProviderMap> rule_providers = std::make_shared<RuleProviderMap>();
  std::shared_ptr<const ProxyMap> proxies = std::make_shared<ProxyMap>();
  std::shared_ptr<const ProxyProviderMap> providers = std::make_shared<ProxyProviderMap>();
  std::shared_ptr<sniffer::Dispatcher> sniffer;
  bool sniffing = false;  // only with an enabled sniffer

  bool Admits(const Metadata& metadata) const;
  // Null when there is none of that name.
  ProxyPtr FindProxy(std::string_view name) const;
  // Chooses the proxy. It leaves in the record what it looked up on the way, and may wait.
  Result<Route> ResolveMetadata(Metadata& metadata) const;
};
using RoutingPtr = std::shared_ptr<const Routing>;

}  // namespace kestrune::tunnel
