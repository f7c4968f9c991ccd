// The server's end of the ShadowsocksR protocols, written for the tests from the packet layouts:
// the client's own code is not used, so that a fault on one end is not mirrored on the other.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::test {

struct SsrServerSettings {
  std::string protocol;
  Bytes key;  // the cipher's
  std::string param;
  int overhead = 0;  // the obfuscation's
};

// Over the stream beneath the cipher's layer: `iv` is the one that the client sent first. Reading
// gives the client's payload, beginning with the destination; a packet that fails a check is an
// error. Writing frames the server's packets.
Result<StreamPtr> SsrServerSide(StreamPtr conn, ByteView iv, const SsrServerSettings& settings);

// A datagram's payload as the client's protocol sent it, and the server's answer in its form.
Result<Bytes> SsrServerUnpackDatagram(const SsrServerSettings& settings, ByteView datagram);
Bytes SsrServerPackDatagram(const SsrServerSettings& settings, ByteView payload);

// Takes the client's hello of the TLS-ticket disguise and answers it with a flight keyed on
// `key`, the cipher's; then undoes the records.
Result<StreamPtr> SsrTlsServerSide(StreamPtr conn, ByteView key);
// That flight, for the client whose id its hello gave.
Bytes SsrTlsServerFlight(ByteView key, ByteView client_id);

}  // namespace kestrune::test
