// The server end of XHTTP: pairs the requests of each connection and hands it on as a stream.
#pragma once

#include <functional>

#include "core/Corvane/transport/xhttp/config.h"
#include "core/runtime/stream.h"
#include "core/wire/http/server.h"

namespace kestrune::xhttp {

// Runs one assembled connection on the caller's task, until it is done with it.
using ConnHandler = std::function<void(StreamPtr)>;

// Requests outside the path go to `fallback`, when there is one. A post whose body has not come
// whole within `body_timeout` is refused.
Result<http::Handler> NewServerHandler(const Config& config, ConnHandler handler,
                                       http::Handler fallback = nullptr,
                                       Duration body_timeout = 60s);

}  // namespace kestrune::xhttp
