// The routes of the control interface that need the secret, in their families.
#pragma once

#include <span>

#include "core/Corvane/hub/route/exchange.h"

namespace kestrune::route {

struct Route {
  std::string_view method;
  // A segment in braces takes any text: {key} as it is, and {proxy}, {provider}, {rule-provider}
  // and {member} (of the provider before it) as the name of something that must exist. Of two
  // patterns that fit a path, the earlier holds.
  std::string_view pattern;
  void (*handler)(Exchange&);
};
using Routes = std::span<const Route>;

Routes StatusRoutes();
Routes ConfigRoutes();
Routes MaintenanceRoutes();
Routes ProxyRoutes();
Routes RuleRoutes();
Routes ConnectionRoutes();
Routes DnsRoutes();
// Only while the log level is "debug".
Routes DebugRoutes();

// DNS over HTTPS (RFC 8484), which needs no secret.
void ServeDoh(Exchange& exchange);

}  // namespace kestrune::route
