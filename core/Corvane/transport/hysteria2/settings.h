// What a Hysteria 2 client and server make alike of their settings: the packet obfuscator and the
// QUIC settings.
#pragma once

#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"
#include "core/wire/quic/config.h"

namespace kestrune::hysteria2 {

// Null for no `type`. "salamander" needs a password of 4 bytes or more; "gecko", which nothing
// here speaks, and any other type are refused.
Result<hysteria::ObfuscatorPtr> NewObfuscator(std::string_view type, std::string_view password);

// The receive windows in bytes; 0 takes Hysteria's own, 8 MiB a stream and 20 MiB in all.
struct Windows {
  uint64_t initial_stream = 0;
  uint64_t max_stream = 0;
  uint64_t initial_connection = 0;
  uint64_t max_connection = 0;
};
// With datagrams, a 30-second idle time-out and a keep-alive every 10 seconds.
quic::Config NewQuicConfig(const Windows& windows);

}  // namespace kestrune::hysteria2
