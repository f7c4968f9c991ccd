// The DNS-over-HTTPS server that resolves the hosts of subscription links.
#pragma once

#include <QString>

#include "base/outside_defaults.h"

namespace kestrune::app {

inline constexpr const char* kDefaultSubscriptionDns = outside::kHttpsResolvers[1];

// As the setting holds it: trimmed, and empty for the default server.
inline QString normalizedSubscriptionDns(const QString& text) {
  const QString server = text.trimmed();
  return server == kDefaultSubscriptionDns ? QString() : server;
}

}  // namespace kestrune::app
