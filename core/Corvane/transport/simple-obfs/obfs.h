// simple-obfs: the start of a stream dressed up as a WebSocket upgrade, or all of it as TLS 1.2.
// Nothing is encrypted or authenticated.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::obfs {

StreamPtr NewHTTPObfs(StreamPtr conn, std::string_view host, uint16_t port);
StreamPtr NewHTTPObfsServer(StreamPtr conn);

StreamPtr NewTLSObfs(StreamPtr conn, std::string server_name);
StreamPtr NewTLSObfsServer(StreamPtr conn);

}  // namespace kestrune::obfs
