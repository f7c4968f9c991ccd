// The `client-fingerprint` option: TLS clients whose hello is a browser's.
#pragma once

#include "core/wire/tls/client.h"

namespace kestrune::tls {

// Null for an empty name, for "none" and, with a warning, for an unknown one. "random" is one
// browser, drawn once for the process. Set the result as a ClientConfig's `fingerprint`, or pass
// it to UClient.
const Fingerprint* GetFingerprint(std::string_view name);

// Client, with that browser's hello.
Result<ConnPtr> UClient(const Context& ctx, StreamPtr stream, ClientConfig config,
                        const Fingerprint& fingerprint);

// Makes the hello offer "http/1.1" alone, as a browser's does before a WebSocket upgrade.
void BuildWebsocketHandshakeState(ClientConfig& config);
// Takes the hybrid group out of the hello.
void BuildRemovedX25519MLKEM768HandshakeState(ClientConfig& config);

}  // namespace kestrune::tls
