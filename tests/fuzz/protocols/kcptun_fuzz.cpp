// What a kcptun peer sends: datagrams for KCP and its error correction, then the snappy framing
// and the multiplexer's second version on the stream that they make.
#include "core/wire/kcp/fec.h"
#include "core/wire/kcp/kcp.h"
#include "core/wire/mux/smux.h"
#include "core/wire/snappy/framed_stream.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

// Datagrams, each given as its length (one byte) and its bytes.
void FeedDatagrams(ByteView bytes) {
  kcp::Kcp kcp(LoadLittleEndian<uint32_t>(bytes.size() >= 4 ? bytes : ByteView(Bytes(4))),
               [](ByteView) {});
  kcp::FecDecoder fec(*kcp::ReedSolomon::New(3, 2));
  std::array<uint8_t, 4096> read;
  uint32_t now = 0;
  while (!bytes.empty()) {
    const ByteView datagram = bytes.subspan(1, std::min<size_t>(bytes[0], bytes.size() - 1));
    bytes = bytes.subspan(1 + datagram.size());
    bool moved = false;
    if (kcp::IsFecPacket(datagram)) {
      std::vector<Buffer> rebuilt;
      fec.Decode(datagram, rebuilt);
      for (const Buffer& segment : rebuilt) (void)kcp.Input(segment, false, now, moved);
    } else {
      (void)kcp.Input(datagram, true, now, moved);
    }
    now += 10;
    kcp.Flush(now);
    while (kcp.Receive(read) > 0) continue;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  switch (in.choice % 3) {
    case 0:
      FeedDatagrams(in.bytes);
      break;
    case 1:
      Drain(std::make_shared<snappy::FramedStream>(in.wire));
      break;
    default: {
      const mux::SessionPtr session = mux::NewSmuxServer(in.wire, {.version = 2});
      while (const auto stream = session->AcceptStream()) Drain(*stream);
    }
  }
  return 0;
}

}  // namespace kestrune::test
