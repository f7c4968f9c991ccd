// The routing side of a configuration: rule providers, sub-rule lists and the main list.
#pragma once

#include "core/Corvane/config/raw_config.h"
#include "core/Corvane/constant/provider.h"
#include "core/Corvane/rules/rule_list.h"

namespace kestrune::config {

struct Rules {
  RuleProviderMap providers;
  rules::SubRules sub_rules;
  std::vector<RulePtr> main;
};

// May wait for geo data.
Result<Rules> ParseRules(const RawConfig& raw, const ProxyMap& proxies, ProviderTunnel& tunnel);

}  // namespace kestrune::config
