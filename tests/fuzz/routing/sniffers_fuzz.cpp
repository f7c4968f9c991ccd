#include "core/Corvane/component/sniffer/http_sniffer.h"
#include "core/Corvane/component/sniffer/quic_initial.h"
#include "core/Corvane/component/sniffer/tls_sniffer.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  (void)sniffer::SniffHTTP(AsText(input));
  (void)sniffer::SniffTLS(input);
  (void)sniffer::QuicHelloReader().Read(input);
  // Anybody can seal an Initial packet, so its frames are a stranger's too.
  (void)sniffer::QuicHelloReader().ReadFrames(input);
  return 0;
}
