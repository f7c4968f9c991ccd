// What a QUIC peer sends before and after protection: datagrams as the header parser sees them,
// each packet unprotected with the Initial keys its ids give, and the plaintext read as frames and
// as transport parameters. Nothing may crash, read out of bounds or keep unbounded memory.
#include "core/wire/quic/config.h"
#include "core/wire/quic/frames.h"
#include "core/wire/quic/packet_header.h"
#include "core/wire/quic/packet_protection.h"
#include "core/wire/quic/transport_parameters.h"

namespace kestrune::quic {
namespace {

void ReadFrames(ByteView plain) {
  ByteReader reader(plain);
  while (!reader.empty()) {
    if (!ReadFrame(reader)) break;
  }
}

void Fuzz(ByteView input) {
  ReadFrames(input);
  (void)TransportParameters::Decode(input, true);
  (void)TransportParameters::Decode(input, false);

  Bytes datagram = ToBytes(input);
  MutableBytes rest(datagram);
  while (!rest.empty()) {
    const auto header = ParseHeader(rest, 8);
    if (!header || header->size == 0 || header->size > rest.size()) break;
    if (header->long_header && IsKnownVersion(header->version) &&
        header->type != PacketType::kRetry) {
      const InitialSecrets secrets = DeriveInitialSecrets(header->version, header->dcid);
      auto keys = PacketKeys::New(header->version, InitialSuite(), secrets.client);
      const MutableBytes packet = rest.first(header->size);
      if (auto pn_size = UnmaskHeader(*keys->header, packet, header->pn_offset)) {
        const size_t header_size = header->pn_offset + *pn_size;
        if (header_size + kTagSize <= packet.size()) {
          if (auto plain =
                  keys->cipher.Open(packet.subspan(header_size), 0, packet.first(header_size))) {
            ReadFrames(*plain);
          }
        }
      }
    }
    if (!header->long_header) break;
    rest = rest.subspan(header->size);
  }
}

}  // namespace
}  // namespace kestrune::quic

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrune::quic::Fuzz({data, size});
  return 0;
}
