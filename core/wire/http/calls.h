// The client's requests in each version of the protocol.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/wire/http/client.h"
#include "core/wire/http/http2_session.h"

namespace kestrune::http {

// Writes the head. `reuse` gets the connection back if the call leaves it fit for another.
Result<CallPtr> StartHttp1Call(BufferedConnPtr conn, RequestHead request, bool has_body,
                               std::function<void(BufferedConnPtr)> reuse);
Result<CallPtr> StartHttp2Call(Http2Session& session, const RequestHead& request, bool has_body);

// A call whose waits give up, with the context's error, when that ends.
CallPtr BindCall(const Context& ctx, CallPtr call);

}  // namespace kestrune::http
