// What a client sends first, to each sniffer alone and to the dispatcher that sniffs a connection
// to the usual port of each: the dispatcher takes none of the bytes, and a name that it takes is
// the destination.
#include "core/Corvane/component/sniffer/dispatcher.h"
#include "core/Corvane/component/sniffer/http_sniffer.h"
#include "core/Corvane/component/sniffer/quic_initial.h"
#include "core/Corvane/component/sniffer/tls_sniffer.h"
#include "core/Corvane/log/log.h"
#include "tests/support/streams.h"

using namespace kestrune;

namespace {

void Dispatch(ByteView input) {
  using enum SnifferType;
  // Each run has one of its own, since failures make it leave a destination alone for a while.
  const sniffer::DispatcherPtr dispatcher = sniffer::NewDispatcher(
      {.enable = true,
       .sniffers = {{kTls, {.override_dest = true}}, {kHttp, {.override_dest = true}}},
       .parse_pure_ip = true});
  for (const uint16_t port : {80, 443}) {
    BufferedConn conn(std::make_shared<test::ScriptedStream>(input));
    Metadata metadata{.dst_ip = IpAddr::V4(192, 0, 2, 1), .dst_port = port};
    if (dispatcher->TCPSniff(conn, metadata) &&
        (metadata.host.empty() || metadata.dst_ip.IsValid())) {
      std::abort();
    }
    if (ReadAll(conn, input.size()).value_or(Bytes()) != ToBytes(input)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  const ByteView input(data, size);
  (void)sniffer::SniffHTTP(AsText(input));
  (void)sniffer::SniffTLS(input);
  (void)sniffer::QuicHelloReader().Read(input);
  // Anybody can seal an Initial packet, so its frames are a stranger's too.
  (void)sniffer::QuicHelloReader().ReadFrames(input);
  Dispatch(input);
  return 0;
}
