// What a Snell peer can send once a direction's seal is open: the request that starts a stream,
// and the datagrams of a UDP request either way.
#include "core/Corvane/transport/snell/snell.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  switch (in.choice % 2) {
    case 0:
      while (snell::ReadRequest(*in.wire)) continue;
      break;
    case 1: {
      // Datagrams, each led by its length byte; the choice's next bit picks the direction.
      ByteReader reader(in.bytes);
      while (const Result<ByteView> datagram = reader.Prefixed(1)) {
        if (in.choice & 2) {
          if (const Result<Packet> packet = snell::ParseUdpResponse(*datagram)) {
            (void)snell::EncodeUdpResponse(packet->addr, packet->data);
          }
        } else if (const Result<Packet> packet = snell::ParseUdpRequest(*datagram)) {
          (void)snell::EncodeUdpRequest(packet->addr, packet->data);
        }
      }
      break;
    }
  }
  return 0;
}

}  // namespace kestrune::test
