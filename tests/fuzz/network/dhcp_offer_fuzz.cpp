// What anyone on the link can send to our port 68 while we ask the DHCP server for the network's
// DNS servers: datagrams, each after a 16-bit length. Where one leaves its transaction at zero, the
// discovery's is put there, as the server's offer would have it, so that its options are read.
#include <algorithm>

#include "core/Corvane/dns/dhcp.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

class LinkSocket final : public PeerEnd<PacketStream> {
 public:
  explicit LinkSocket(ByteView script) : script_(script) {}

  Status WriteTo(ByteView payload, const NetAddr&) override {
    if (payload.size() >= 8) transaction_ = ToBytes(payload.subspan(4, 4));
    return {};
  }

  Result<Packet> ReadPacket() override {
    const ByteView datagram = TRY(script_.Prefixed(2));
    Buffer data = Buffer::CopyOf(datagram);
    if (const MutableBytes field = data.span().subspan(std::min<size_t>(4, data.size()));
        field.size() >= 4 &&
        std::ranges::all_of(field.first(4), [](uint8_t b) { return b == 0; })) {
      CopyBytes(field, transaction_);
    }
    return Packet{.data = std::move(data), .addr = AddrPort{IpAddr::V4(192, 168, 1, 1), 67}};
  }

 private:
  ByteReader script_;
  Bytes transaction_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LinkSocket socket({data, size});
  const uint8_t hardware[] = {2, 0, 0, 0, 0, 1};
  (void)dns::AskDhcp({}, socket, {IpAddr::V4(255, 255, 255, 255), 67}, hardware);
  return 0;
}

}  // namespace kestrune::test
