// From one mapping of `proxies`, or of a provider's list, to a proxy. Any task may call it.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::adapter {

// The proxy is closed once nobody holds it any more, and each of its connections holds it.
Result<ProxyPtr> ParseProxy(const Value& mapping, const outbound::Origin& origin = {});

}  // namespace kestrune::adapter
