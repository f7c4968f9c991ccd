// What the peer of a VLESS stream under the Vision flow sends it, over a TLS 1.3 connection that
// the two ends have shaken hands on in memory: blocks of content and padding through the
// connection, and, for a peer that has gone direct, bytes beneath it. The input is steps, each a
// kind and a 16-bit length before its bytes: what the peer sends through TLS, what it sends
// beneath, and what our end writes, whose first records the flow looks into; then the peer closes
// and our end reads what it was sent. The seeds' blocks carry the user id of 16 times 1.
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/vless/vision/vision.h"
#include "core/runtime/pipe.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

void Fuzz(ByteView input) {
  static const tls::ServerConfig server = [] {
    log::SetLevel(log::LogLevel::kSilent);
    tls::ServerConfig config = TestAuthority().ServerConfig();
    config.min_version = tls::kVersionTls13;
    return config;
  }();
  static const tls::ClientConfig client{.insecure_skip_verify = true};
  UUID user;
  user.bytes.fill(1);

  const TasksSettle settle;
  const auto [peer_end, our_end] = Pipe(1 << 20);
  const Handshakes shaken = Shake(client, server, peer_end, our_end);
  const StreamPtr peer = shaken.client.value();
  const StreamPtr ours =
      vision::NewConn(shaken.server.value(), shaken.server.value(), user).value();
  for (ByteReader reader(input); !reader.empty();) {
    const uint8_t kind = reader.U8().value();
    const ByteView bytes =
        reader.Take(std::min<size_t>(reader.U16().value_or(0), reader.remaining())).value();
    switch (kind % 3) {
      case 0:
        (void)peer->Write(bytes);
        break;
      case 1:
        (void)peer_end->Write(bytes);
        break;
      default:
        (void)ours->Write(bytes);
    }
  }
  peer->Close();
  peer_end->Close();
  Drain(ours);
  ours->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz({data, size});
  return 0;
}

}  // namespace kestrune::test
