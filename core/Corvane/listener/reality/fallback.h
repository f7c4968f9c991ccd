// Connecting a stranger to the real site, at a limited rate if the configuration asks for that.
#pragma once

#include "core/Corvane/listener/reality/reality.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune::reality {

// Sends what was held back from the site, and relays until both directions have ended or the
// context is cancelled.
void RelayStranger(const Context& ctx, const StreamPtr& client, const BufferedConnPtr& site,
                   const LimitFallback& upload, const LimitFallback& download);

}  // namespace kestrune::reality
