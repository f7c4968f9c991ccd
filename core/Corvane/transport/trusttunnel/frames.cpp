#include "core/Corvane/transport/trusttunnel/frames.h"

#include <algorithm>

#include "core/Corvane/constant/identity.h"
#include "core/runtime/stream_layer.h"
#include "platform/this_process.h"

namespace kestrune::trusttunnel {
namespace {

constexpr size_t kServerHeader = 40;  // length, source, port, 18 zero bytes
constexpr size_t kClientFixed = 41;   // length, 18 zero bytes, destination, port, name length
constexpr size_t kMaxName = 255;

std::string_view AppName() { return kEngineName.substr(0, std::min(kEngineName.size(), kMaxName)); }

Result<AddrPort> IpOnly(const NetAddr& address) {
  if (!address.IsEndpoint()) return Fail(kErrOnlyIp);
  return address.endpoint();
}

Failure BadLength(uint32_t length) {
  return Fail(Error(kErrUdpLength, fmt::format("invalid udp length: {}", length)));
}

// What is read of a frame once its header has come: the stream's end there cuts the frame short,
// where before the header it falls between frames.
Status InFrame(Status read) {
  if (!read && read.error().Is(kErrEof)) return Fail(kErrUnexpectedEof);
  return read;
}

// Reads a payload of `length` bytes into a buffer of at most `limit`. A longer one is read past,
// which leaves the stream at the next frame, and gives none: its datagram alone is lost.
Result<std::optional<Buffer>> ReadPayload(Stream& stream, size_t length, size_t limit) {
  if (length > limit) {
    TRY(InFrame(SkipBytes(stream, length)));
    return std::optional<Buffer>();
  }
  Buffer payload(length);
  if (length != 0) TRY(InFrame(ReadFull(stream, payload.span())));
  return std::optional<Buffer>(std::move(payload));
}

class PacketConn : public LayerOver<PacketStream, Stream> {
 public:
  PacketConn(StreamPtr stream, bool client) : LayerOver(std::move(stream)), client_(client) {}

  Result<Packet> ReadPacket() override {
    for (;;) {
      std::optional<Packet> packet = TRY(ReadFrame());
      if (packet) return *std::move(packet);
    }
  }

  // The next frame's datagram, or none for one too large to take.
  Result<std::optional<Packet>> ReadFrame() {
    Stream& stream = *inner_;
    if (client_) {
      std::array<uint8_t, kServerHeader> header;
      TRY(ReadFull(stream, header));
      ByteReader reader(header);
      const uint32_t length = TRY(reader.U32());
      const IpAddr source = ParseAddressField(TRY(reader.Take(16)));
      const uint16_t port = TRY(reader.U16());
      if (length < kServerHeader - 4) return BadLength(length);
      std::optional<Buffer> payload =
          TRY(ReadPayload(stream, length - (kServerHeader - 4), kMaxPayload));
      if (!payload) return std::optional<Packet>();
      return std::optional<Packet>(Packet{*std::move(payload), AddrPort{source, port}});
    }
    std::array<uint8_t, kClientFixed> header;
    TRY(ReadFull(stream, header));
    ByteReader reader(header);
    const uint32_t length = TRY(reader.U32());
    TRY(reader.Skip(18));
    const IpAddr destination = ParseAddressField(TRY(reader.Take(16)));
    const uint16_t port = TRY(reader.U16());
    const uint8_t name = TRY(reader.U8());
    TRY(InFrame(SkipBytes(stream, name)));
    if (length < uint32_t{name} + kClientFixed - 4) return BadLength(length);
    std::optional<Buffer> payload =
        TRY(ReadPayload(stream, length - name - (kClientFixed - 4), kMaxDatagram));
    if (!payload) return std::optional<Packet>();
    return std::optional<Packet>(Packet{*std::move(payload), AddrPort{destination, port}});
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const AddrPort address = TRY(IpOnly(to));
    const std::array<uint8_t, 16> field = AddressField(address.addr);
    Bytes header;
    if (client_) {
      const std::string_view name = AppName();
      header.resize(kClientFixed + name.size());
      StoreBigEndian<uint32_t>(header, uint32_t(payload.size() + name.size() + kClientFixed - 4));
      CopyBytes(MutableBytes(header).subspan(22, 16), field);
      StoreBigEndian<uint16_t>(MutableBytes(header).subspan(38), address.port);
      header[40] = uint8_t(name.size());
      CopyBytes(MutableBytes(header).subspan(41), AsBytes(name));
    } else {
      header.resize(kServerHeader);
      StoreBigEndian<uint32_t>(header, uint32_t(payload.size() + kServerHeader - 4));
      CopyBytes(MutableBytes(header).subspan(4, 16), field);
      StoreBigEndian<uint16_t>(MutableBytes(header).subspan(20), address.port);
    }
    const ByteView parts[] = {header, payload};
    return inner_->WriteParts(parts);
  }

 private:
  // What a reply from the server may carry: the largest datagram that fits in a frame.
  static constexpr size_t kMaxPayload = 65535;

  const bool client_;
};

}  // namespace

std::string UserAgentFor(std::string_view target) {
  const std::string_view system = platform::SystemName();
  if (target == kCheckTarget) return std::string(system);
  if (target == kUdpTarget || target == kIcmpTarget) return fmt::format("{} {}", system, target);
  return fmt::format("{} {}/{}", system, kEngineName, kEngineVersion);
}

std::array<uint8_t, 16> AddressField(const IpAddr& address) {
  std::array<uint8_t, 16> field{};
  if (address.Is4()) {
    CopyBytes(MutableBytes(field).subspan(12), address.bytes());
  } else {
    field = address.As16();
  }
  return field;
}

IpAddr ParseAddressField(ByteView field) {
  const bool high_zero =
      std::all_of(field.begin(), field.begin() + 12, [](uint8_t b) { return b == 0; });
  const ByteView low = field.subspan(12, 4);
  const bool one = low[0] == 0 && low[1] == 0 && low[2] == 0 && low[3] == 1;
  if (high_zero && !one) return IpAddr::FromBytes(low);
  return IpAddr::FromBytes(field.first(16));
}

PacketStreamPtr NewClientPacketConn(StreamPtr stream) {
  return std::make_shared<PacketConn>(std::move(stream), true);
}

PacketStreamPtr NewServerPacketConn(StreamPtr stream) {
  return std::make_shared<PacketConn>(std::move(stream), false);
}

Status IcmpConn::WritePing(const PingRequest& request) {
  std::array<uint8_t, 23> frame{};
  StoreBigEndian<uint16_t>(frame, request.identifier);
  CopyBytes(MutableBytes(frame).subspan(2, 16), AddressField(request.destination));
  StoreBigEndian<uint16_t>(MutableBytes(frame).subspan(18), request.sequence);
  frame[20] = request.ttl;
  StoreBigEndian<uint16_t>(MutableBytes(frame).subspan(21), request.data_size);
  return stream_->Write(frame);
}

Result<PingReply> IcmpConn::ReadPing() {
  std::array<uint8_t, 22> frame;
  TRY(ReadFull(*stream_, frame));
  ByteReader reader(frame);
  PingReply reply;
  reply.identifier = TRY(reader.U16());
  reply.source = ParseAddressField(TRY(reader.Take(16)));
  reply.type = TRY(reader.U8());
  reply.code = TRY(reader.U8());
  reply.sequence = TRY(reader.U16());
  return reply;
}

Result<PingRequest> IcmpConn::ReadPingRequest() {
  std::array<uint8_t, 23> frame;
  TRY(ReadFull(*stream_, frame));
  ByteReader reader(frame);
  PingRequest request;
  request.identifier = TRY(reader.U16());
  request.destination = ParseAddressField(TRY(reader.Take(16)));
  request.sequence = TRY(reader.U16());
  request.ttl = TRY(reader.U8());
  request.data_size = TRY(reader.U16());
  return request;
}

Status IcmpConn::WritePingResponse(const PingReply& reply) {
  std::array<uint8_t, 22> frame{};
  StoreBigEndian<uint16_t>(frame, reply.identifier);
  CopyBytes(MutableBytes(frame).subspan(2, 16), AddressField(reply.source));
  frame[18] = reply.type;
  frame[19] = reply.code;
  StoreBigEndian<uint16_t>(MutableBytes(frame).subspan(20), reply.sequence);
  return stream_->Write(frame);
}

}  // namespace kestrune::trusttunnel
