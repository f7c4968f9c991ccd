// The one way to accept TLS as a server, over any stream.
#pragma once

#include "core/runtime/context.h"
#include "core/wire/tls/config.h"
#include "core/wire/tls/conn.h"

namespace kestrune::tls {

// Runs the handshake, bounded by the context. On failure the caller closes the stream.
Result<ConnPtr> Server(const Context& ctx, StreamPtr stream, const ServerConfig& config);

}  // namespace kestrune::tls
