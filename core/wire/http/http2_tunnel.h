// An HTTP/2 request used as a connection by a client.
#pragma once

#include "core/wire/http/http2_session.h"

namespace kestrune::http {

// Writing starts at once. Reading first waits for the response, and fails unless its status is from
// 200 to `highest_status`, so that an error page is never taken for data.
StreamPtr AsTunnel(Http2StreamPtr request, int highest_status = 200);

}  // namespace kestrune::http
