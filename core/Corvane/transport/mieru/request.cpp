#include "core/Corvane/transport/mieru/request.h"

#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/framing/packets_over_stream.h"

namespace kestrune::mieru {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kOpenMarker = 0x00;
constexpr uint8_t kCloseMarker = 0xff;

class Association final : public PacketsOverStream {
 public:
  explicit Association(StreamPtr session) : PacketsOverStream(std::move(session)) {}

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const Buffer datagram = TRY(socks5::EncodeUDPPacket(to, payload));
    if (datagram.size() > kMaxPayload) return Fail(kErrMessageTooLong);
    ByteWriter header;
    header.U8(kOpenMarker).U16(uint16_t(datagram.size()));
    const uint8_t trailer = kCloseMarker;
    const std::lock_guard lock(write_mutex_);
    return WriteParts(*inner_, {header.view(), datagram.view(), ByteView(&trailer, 1)});
  }

 private:
  Result<std::optional<Packet>> Parse(ByteReader& reader) override {
    if (TRY(reader.U8()) != kOpenMarker) return Fail("mieru: bad datagram marker");
    const size_t size = TRY(reader.U16());
    Buffer datagram = Buffer::CopyOf(TRY(reader.Take(size)));
    if (TRY(reader.U8()) != kCloseMarker) return Fail("mieru: bad datagram marker");
    // One that can't be taken, a fragment among them, costs only itself: its frame is whole.
    const Result<NetAddr> from = socks5::DecodeUDPPacket(datagram);
    if (!from) return std::nullopt;
    return Packet{std::move(datagram), *from};
  }

  Status WriteHeader(ByteWriter&, uint16_t, const NetAddr&) override { return {}; }
};

}  // namespace

Status WriteRequest(Stream& stream, Command command, const NetAddr& destination) {
  ByteWriter out;
  out.U8(kVersion).U8(uint8_t(command)).U8(0);
  TRY(socks5::WriteAddr(out, destination));
  return stream.Write(out.view());
}

Result<Request> ReadRequest(Stream& stream) {
  const std::array<uint8_t, 3> head = TRY(ReadArray<3>(stream));
  if (head[0] != kVersion) return Fail("mieru: unsupported SOCKS version {}", head[0]);
  Request request{.command = head[1]};
  request.destination = TRY(socks5::ReadAddr(stream));
  return request;
}

Status WriteReply(Stream& stream, Reply reply) {
  const std::array<uint8_t, 10> out = {kVersion, uint8_t(reply), 0, 1, 0, 0, 0, 0, 0, 0};
  return stream.Write(out);
}

Status ReadReply(Stream& stream) {
  const std::array<uint8_t, 3> head = TRY(ReadArray<3>(stream));
  if (head[0] != kVersion) return Fail("mieru: unsupported SOCKS version {}", head[0]);
  TRY(socks5::ReadAddr(stream));
  if (head[1] != 0) return Fail("mieru: the server refused the request with code {}", head[1]);
  return {};
}

PacketStreamPtr NewAssociation(StreamPtr session) {
  return std::make_shared<Association>(std::move(session));
}

}  // namespace kestrune::mieru
