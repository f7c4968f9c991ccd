// How a MASQUE client and its service know each other: the client shows a certificate made from its
// account's ECDSA key, and checks that the server's key is the one it was given. No certificate
// authority has a part in it.
#pragma once

#include "core/wire/tls/config.h"

namespace kestrune::masque {

// The account's key from SEC 1 DER, and the server's from PKIX DER, which must be an ECDSA key.
Result<tls::PrivateKey> ParseAccountKey(ByteView der);
Result<Bytes> ParseServerKey(ByteView der);

// How long a client certificate is valid from its making.
inline constexpr std::chrono::hours kCertificateLifetime{24};

// Serial 0, no subject and no issuer, valid from `now` for kCertificateLifetime, signed with the
// key itself.
Result<tls::KeyPair> GenerateCert(const tls::PrivateKey& key, tls::WallTime now);

// ALPN "h3", the account's certificate, made afresh for a handshake once the last one is within an
// hour of its end by `now`, and unless `insecure`, a check that every certificate of the server
// holds `server_key`.
Result<tls::ClientConfig> PrepareTlsConfig(const tls::PrivateKey& key, Bytes server_key,
                                           std::string server_name, bool insecure,
                                           tls::Clock now = &std::chrono::system_clock::now);

// The check alone, for what the server presented.
Status CheckServerKeys(const tls::Chain& chain, ByteView server_key);

}  // namespace kestrune::masque
