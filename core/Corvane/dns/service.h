// How the engine answers a query: from the hosts table, else with a fake address, else from the
// resolver.
#pragma once

#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/component/resolver/service.h"
#include "core/Corvane/dns/enhancer.h"

namespace kestrune::dns {

resolver::ServicePtr NewService(resolver::ResolverPtr resolver,
                                std::shared_ptr<ResolverEnhancer> enhancer);

}  // namespace kestrune::dns
