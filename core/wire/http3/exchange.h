// Serves handlers written for the HTTP/1.1 and HTTP/2 server over HTTP/3, so that one handler
// answers in every version.
#pragma once

#include "core/wire/http/server.h"
#include "core/wire/http3/server.h"

namespace kestrune::http3 {

// Each request as an http::Exchange; its context ends when the handler returns or the connection
// does. Trailers go out as
// a trailing header section. Taking over the connection or an HTTP/2 stream is refused.
Handler FromHttpHandler(http::Handler handler);

}  // namespace kestrune::http3
