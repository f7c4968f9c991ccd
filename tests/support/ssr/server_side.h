// The server's end of the ShadowsocksR protocols, written for the tests from the packet layouts:
// the client's own code is not used, so that a fault on one end is not mirrored on the other.
#pragma once

#include <optional>

#include "core/runtime/buffered_conn.h"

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

// The shape of one packet of the server's, where a fuzzer chooses it: how much padding goes in
// its random part, where the protocol lets the sender choose (auth_chain's follows from its chain),
// and what the packet says of that part's size and of its own length, sealed as it says them.
struct SsrPacketShape {
  size_t padding = 0;
  std::optional<size_t> stated_padding;
  std::optional<uint16_t> stated_length;
};
// One packet framing `payload`, as the next write would, on a stream that SsrServerSide gave for a
// protocol that has packets.
Bytes SsrServerPacket(Stream& server_side, ByteView payload, const SsrPacketShape& shape);

// A datagram's payload as the client's protocol sent it, and the server's answer in its form.
Result<Bytes> SsrServerUnpackDatagram(const SsrServerSettings& settings, ByteView datagram);
Bytes SsrServerPackDatagram(const SsrServerSettings& settings, ByteView payload);

// Takes the client's hello of the TLS-ticket disguise and answers it with a flight keyed on
// `key`, the cipher's; then undoes the records.
Result<StreamPtr> SsrTlsServerSide(StreamPtr conn, ByteView key);
// That flight, for the client whose id its hello gave.
Bytes SsrTlsServerFlight(ByteView key, ByteView client_id);
// Takes the hello and gives that id, once the hello's MAC shows it.
Result<Bytes> SsrTlsClientId(ByteView key, BufferedConn& in);

}  // namespace kestrune::test
