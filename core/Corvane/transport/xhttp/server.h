// The server end of XHTTP: pairs the requests of each connection and hands it on as a stream.
#pragma once

#include <functional>

#include "core/Corvane/transport/xhttp/config.h"
#include "core/runtime/stream.h"
#include "core/wire/http/server.h"

namespace kestrune::xhttp {

// Runs one assembled connection on the caller's task, until it is done with it.
using ConnHandler = std::function<void(StreamPtr)>;

inline constexpr Duration kBodyTimeout = 60s;

// Requests outside the path go to `fallback`, when there is one. A post whose body has not come
// whole within `body_timeout` is refused. Once `serving` ends, as its server closes, the posts
// that reach a handler with the same settings for the sessions whose downloads this one still
// carries come to this one: their clients, told to go elsewhere, take them to the server that
// took its place.
Result<http::Handler> NewServerHandler(const Config& config, ConnHandler handler,
                                       http::Handler fallback = nullptr,
                                       Duration body_timeout = kBodyTimeout,
                                       const Context& serving = {});

}  // namespace kestrune::xhttp
