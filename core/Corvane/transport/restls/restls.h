// The engine's side of RESTLS: a client configuration completed with the engine's trust store and
// clock, certificate checks set as the options say, and the client connection made from it.
#pragma once

#include "core/wire/restls/restls.h"

namespace kestrune::restls {

// The caller owns it; NewRestls works on a copy.
struct Config {
  ClientOptions options;
};

// An unknown or empty browser name sends Chrome's hello. An empty script is the default one.
Result<Config> NewRestlsConfig(std::string server_name, std::string password,
                               std::string_view version_hint, std::string_view script,
                               std::string_view client_fingerprint);
// Pins the certificate; the pin is checked for `name`, or for the server name when it is empty.
Status SetFingerprint(Config& config, std::string_view pin, std::string name);
// Checks the chain for `name` in the place of the server name; nothing for an empty one.
void SetNameCertVerify(Config& config, std::string name);

// The context bounds the handshake. On failure the caller closes the connection.
Result<StreamPtr> NewRestls(const Context& ctx, StreamPtr conn, const Config& config);

}  // namespace kestrune::restls
