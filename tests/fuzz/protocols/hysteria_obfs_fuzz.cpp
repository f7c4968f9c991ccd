// What anybody who can send to a Hysteria port sends before QUIC sees it: datagrams, each after a
// 16-bit length, read through the obfuscator that the first byte picks, with or without the header
// of a video call before each, as QUIC reads them. Each datagram that is read goes back out, and
// must open at the peer to the bytes that went.
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

class PeerSocket final : public PeerEnd<PacketStream> {
 public:
  explicit PeerSocket(ByteView script) : script_(script) {}

  Result<Packet> ReadPacket() override {
    const ByteView datagram = TRY(script_.Prefixed(2));
    return Packet{.data = Buffer::CopyOf(datagram), .addr = AddrPort{IpAddr::LoopbackV4(), 2}};
  }
  Status WriteTo(ByteView payload, const NetAddr&) override {
    written = ToBytes(payload);
    return {};
  }

  Bytes written;

 private:
  ByteReader script_;
};

hysteria::ObfuscatorPtr NewObfuscator(uint8_t choice) {
  switch (choice % 3) {
    case 0:
      return std::make_shared<hysteria::DummyObfuscator>();
    case 1:
      return std::make_shared<hysteria::XPlusObfuscator>(ToBytes("xplus key"));
    default:
      return std::make_shared<hysteria::SalamanderObfuscator>(ToBytes("salamander"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  const FuzzInput in(data, size);
  const auto socket = std::make_shared<PeerSocket>(in.bytes);
  const hysteria::ObfuscatorPtr obfs = NewObfuscator(in.choice);
  const bool wechat = in.choice / 3 % 2 == 1;
  const size_t header = wechat ? hysteria::WeChatPacketStream::kHeaderSize : 0;
  PacketStreamPtr packets;
  if (wechat) {
    packets = std::make_shared<hysteria::WeChatPacketStream>(socket, obfs);
  } else {
    packets = std::make_shared<hysteria::ObfsPacketStream>(socket, obfs);
  }
  for (;;) {
    Bytes payload;
    const Status read = packets->ReadInPlace(8, [&](std::span<PacketView> views) {
      for (const PacketView& view : views) payload = ToBytes(view.data);
    });
    if (!read) break;
    if (!packets->WriteTo(payload, AddrPort{IpAddr::LoopbackV4(), 2})) std::abort();
    if (socket->written.size() != header + obfs->Overhead() + payload.size()) std::abort();
    Bytes opened(payload.size());
    const size_t count = obfs->Deobfuscate(ByteView(socket->written).subspan(header), opened);
    if (count != payload.size()) std::abort();
    if (!std::equal(payload.begin(), payload.end(), opened.begin())) std::abort();
  }
  return 0;
}

}  // namespace kestrune::test
