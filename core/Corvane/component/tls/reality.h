// The REALITY client: TLS 1.3 that looks like a browser's visit to a real site, with a server that
// proves itself by a key of its own rather than by that site's certificate.
#pragma once

#include <array>

#include "core/wire/tls/client.h"

namespace kestrune::tls {

using RealityShortId = std::array<uint8_t, 8>;

struct RealityConfig {
  std::array<uint8_t, 32> public_key{};
  RealityShortId short_id{};
  bool support_x25519mlkem768 = false;
};

inline constexpr ErrorCode kErrRealityAuthentication{"REALITY authentication failed"};

// Succeeds only with a server that holds the private key. No ALPN protocol is ever selected.
Result<ConnPtr> GetRealityConn(const Context& ctx, StreamPtr stream, std::string_view server_name,
                               const RealityConfig& config, const Fingerprint& fingerprint);

}  // namespace kestrune::tls
