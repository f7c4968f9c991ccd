// What an IP tunnel over HTTP carries: packets from the service, checked on their way in, and
// packets on their way out, changed in place or answered with an ICMP error when they don't fit.
#include "core/Corvane/transport/masque/connect_ip.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  (void)masque::CheckIncoming(in.bytes);
  Bytes packet(in.bytes.begin(), in.bytes.end());
  (void)masque::ComposeDatagram(packet);
  (void)masque::TooBigAnswer(in.bytes, 1280 - in.choice);
  return 0;
}

}  // namespace kestrune::test
