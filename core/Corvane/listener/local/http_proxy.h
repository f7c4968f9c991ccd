// The HTTP proxy that browsers and programs talk to: CONNECT tunnels, protocol upgrades, and plain
// requests for a whole URL.
#pragma once

#include "core/Corvane/component/auth/auth.h"
#include "core/Corvane/listener/base/server.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune::listener {

// Serves one client until it ends, and closes it.
void HandleHttp(const BufferedConnPtr& client, const auth::Authenticator* authenticator,
                const Site& site);

}  // namespace kestrune::listener
