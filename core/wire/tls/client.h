// The one way to start TLS as a client, over any stream.
#pragma once

#include "core/runtime/context.h"
#include "core/wire/tls/config.h"
#include "core/wire/tls/conn.h"

namespace kestrune::tls {

// Runs the handshake, bounded by the context. On failure the caller closes the stream.
Result<ConnPtr> Client(const Context& ctx, StreamPtr stream, const ClientConfig& config);

}  // namespace kestrune::tls
