// The content of a rule set, read from its three formats. These calls may take long.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Corvane/constant/provider.h"

namespace kestrune::rules {

using StrategyPtr = std::shared_ptr<const RuleStrategy>;

// A bad entry is skipped with a warning.
StrategyPtr NewStrategy(RuleBehavior behavior, const std::vector<std::string_view>& entries);

// Also fails for a file with entries of which none is good, such as an error page.
Result<StrategyPtr> ParseRuleSet(std::string_view bytes, RuleBehavior behavior, RuleFormat format);

}  // namespace kestrune::rules
