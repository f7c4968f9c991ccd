// What a TLS 1.3 client keeps of a server's ticket to resume with later. A plain value; its encoded
// form is what a session cache holds, and is as secret as the connection's keys.
#pragma once

#include <string>

#include "core/wire/crypto/secret.h"
#include "core/wire/tls/certificate.h"

namespace kestrune::tls {

struct ClientTicket {
  static Result<ClientTicket> Decode(ByteView encoded);
  Bytes Encode() const;

  bool Expired(WallTime now) const;
  // The age that the hello gives, hidden by the server's addition.
  uint32_t ObfuscatedAge(WallTime now) const;

  uint16_t suite = 0;
  crypto::Secret psk;
  Bytes ticket;
  uint32_t age_add = 0;
  uint32_t lifetime_seconds = 0;
  // 0 where the ticket allows no early data.
  uint32_t max_early_data = 0;
  WallTime received{};
  // What the connection was for. A ticket is offered only to the same server name, and carries
  // early data only for the same application protocol.
  std::string server_name;
  std::string alpn;
  // The layer above's, kept with the ticket: QUIC keeps the server's transport parameters here.
  Bytes application_data;
};

}  // namespace kestrune::tls
