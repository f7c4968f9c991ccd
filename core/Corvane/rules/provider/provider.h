// The entries of `rule-providers`. A file or download provider is also a resource::Fetched.
// Dropping the last reference closes a provider.
#pragma once

#include "base/value.h"
#include "core/Corvane/constant/provider.h"

namespace kestrune::rules {

// Reads nothing yet. The provider reports its updates to `tunnel`, which must outlive it.
Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const Value& mapping,
                                          ProviderTunnel& tunnel);

}  // namespace kestrune::rules
