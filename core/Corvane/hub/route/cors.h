// Which web pages may use the control interface (the Fetch standard's CORS protocol, with Private
// Network Access).
#pragma once

#include "core/Corvane/config/raw_config.h"
#include "core/wire/http/message.h"

namespace kestrune::route {

// Adds what the request is granted to `reply`. True for a preflight, which needs nothing more.
bool ApplyCors(const config::Cors& cors, const http::RequestHead& request, http::Headers& reply);

}  // namespace kestrune::route
