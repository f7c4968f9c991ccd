// What a configuration says about a peer, decided in one place for libssl's handshake and our own.
#pragma once

#include "core/wire/tls/config.h"
#include "core/wire/tls/hello.h"

namespace kestrune::tls {

// Refuses settings that would verify nothing by mistake, or that do not fit into a hello.
Status CheckClientConfig(const ClientConfig& config);
Status CheckServerChain(const ClientConfig& config, const Chain& chain);

// The chain may be empty.
Status CheckClientChain(const ServerConfig& config, const Chain& chain);
Result<KeyPair> ChooseCertificate(const ServerConfig& config, const ClientHello& hello);
// Empty for none.
Result<std::string> ChooseAlpn(const ServerConfig& config, const ClientHello& hello);

}  // namespace kestrune::tls
