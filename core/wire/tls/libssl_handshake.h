// Handshakes by libssl. It is fed one record at a time, so it never holds a byte that follows the
// handshake; then it hands its keys to our record layer and is freed.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/wire/tls/conn.h"
#include "core/wire/tls/hello.h"

namespace kestrune::tls {

Result<ConnPtr> LibsslClient(BufferedConnPtr stream, const ClientConfig& config);
// `hello` has been peeked at, and is still in the stream.
Result<ConnPtr> LibsslServer(BufferedConnPtr stream, const ServerConfig& config,
                             const ClientHello& hello);

}  // namespace kestrune::tls
