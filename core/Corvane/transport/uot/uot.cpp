#include "core/Corvane/transport/uot/uot.h"

#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/framing/packets_over_stream.h"
#include "core/wire/framing/preamble.h"

namespace kestrune::uot {
namespace {

// A datagram's address is laid out as in SOCKS, but its types are numbered otherwise.
class AddressedPackets final : public PacketsOverStream {
 public:
  explicit AddressedPackets(StreamPtr stream) : PacketsOverStream(std::move(stream)) {}

 private:
  enum Type : uint8_t { kIPv4 = 0, kIPv6 = 1, kName = 2 };

  Result<std::optional<Packet>> Parse(ByteReader& reader) override {
    const uint8_t type = TRY(reader.U8());
    if (type > kName) return Fail("unknown address type: {}", type);
    const ByteView host =
        TRY(type == kName ? reader.Prefixed(1) : reader.Take(type == kIPv4 ? 4 : 16));
    const uint16_t port = TRY(reader.U16());
    const ByteView payload = TRY(reader.Prefixed(2));
    return Packet{Buffer::CopyOf(payload), type == kName
                                               ? NetAddr::FromHost(AsText(host), port)
                                               : AddrPort{IpAddr::FromBytes(host).Unmap(), port}};
  }

  Status WriteHeader(ByteWriter& header, uint16_t size, const NetAddr& to) override {
    const socks5::Addr address = TRY(socks5::Addr::From(to));
    const uint8_t socks_type = address.bytes()[0];
    header.U8(socks_type == 1 ? kIPv4 : socks_type == 4 ? kIPv6 : kName);
    header.Put(address.bytes().subspan(1)).U16(size);
    return {};
  }
};

}  // namespace

NetAddr RequestDestination(int version) {
  return NetAddr::FromHost(version == 1 ? kLegacyMarker : kMarker, 0);
}

PacketStreamPtr NewLegacyConn(StreamPtr stream) {
  return std::make_shared<AddressedPackets>(std::move(stream));
}

Result<PacketStreamPtr> Dial(StreamPtr stream, const NetAddr& destination) {
  ByteWriter request;
  TRY(socks5::WriteAddr(request.U8(0), destination));  // not connected to one peer
  return NewLegacyConn(WithPreamble(std::move(stream), {FixedPreamble(request.Take())}));
}

Result<Flow> Accept(StreamPtr stream) {
  const bool connected = TRY(ReadU8(*stream), "read UoT request") != 0;
  const NetAddr destination = TRY(socks5::ReadAddr(*stream), "read UoT request");
  return Flow{destination, connected ? NewLengthPrefixedPackets(std::move(stream), destination)
                                     : NewLegacyConn(std::move(stream))};
}

}  // namespace kestrune::uot
