// What a ShadowQUIC peer can send on its streams: the address controls of a UDP association, and
// the frames of the bandwidth negotiation.
#include "core/Corvane/transport/shadowquic/protocol.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  if (in.choice & 1) {
    while (shadowquic::ReadBrutalNegotiationFrame(*in.wire)) continue;
    return 0;
  }
  while (const Result<shadowquic::UDPControl> control = shadowquic::ReadUDPControl(*in.wire)) {
    (void)shadowquic::AddrToNetAddr(control->address);
  }
  return 0;
}

}  // namespace kestrune::test
