// What a TrustTunnel peer can send on a UDP or ICMP stream, to either end: frames laid end to end,
// their addresses in 16-byte fields.
#include "core/Corvane/transport/trusttunnel/frames.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  switch (in.choice % 4) {
    case 0:
      Drain(trusttunnel::NewClientPacketConn(in.wire));
      break;
    case 1:
      Drain(trusttunnel::NewServerPacketConn(in.wire));
      break;
    case 2: {
      trusttunnel::IcmpConn icmp(in.wire);
      while (icmp.ReadPing()) continue;
      break;
    }
    case 3: {
      trusttunnel::IcmpConn icmp(in.wire);
      while (icmp.ReadPingRequest()) continue;
      break;
    }
  }
  return 0;
}

}  // namespace kestrune::test
