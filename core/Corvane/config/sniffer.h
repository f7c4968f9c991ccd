// The `sniffer` section.
#pragma once

#include "core/Corvane/component/sniffer/dispatcher.h"
#include "core/Corvane/config/raw_config.h"
#include "core/Corvane/constant/provider.h"

namespace kestrune::config {

Result<sniffer::Config> ParseSniffer(const RawSniffer& raw, const RuleProviderMap& providers);

}  // namespace kestrune::config
