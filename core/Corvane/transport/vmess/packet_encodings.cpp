#include "core/Corvane/transport/vmess/packet_encodings.h"

#include "core/wire/framing/packets_over_stream.h"

namespace kestrune::vmess {
namespace {

// Past one frame, whatever its metadata holds. Only a length out of bounds, after which no frame
// can be found, fails, and so does running out of bytes.
Status SkipFrame(ByteReader& reader) {
  const size_t size = TRY(reader.U16());
  if (size < kMinMuxMetadata || size > kMaxMuxMetadata) return Fail("invalid metalen");
  const ByteView metadata = TRY(reader.Take(size));
  if ((metadata[3] & kMuxHasData) != 0) TRY(reader.Prefixed(2));
  return {};
}

class Xudp final : public PacketsOverStream {
 public:
  // The client has a global id, and opens the sub-connection with its first datagram.
  Xudp(StreamPtr stream, uint16_t id, std::optional<GlobalId> global_id)
      : PacketsOverStream(std::move(stream)), id_(id), global_id_(global_id) {}

 private:
  Result<std::optional<Packet>> Parse(ByteReader& reader) override {
    const ByteReader start = reader;
    const Result<MuxHeader> read = ReadMuxHeader(reader);
    if (!read) {
      if (read.error().Is(kErrUnexpectedEof)) return Fail(read.error());
      // A frame whose metadata is whole but can't be taken, as one whose peer has no known
      // address type, costs only its datagram.
      reader = start;
      TRY(SkipFrame(reader));
      return std::nullopt;
    }
    const MuxHeader& header = *read;
    const ByteView payload = TRY(reader.Take(header.data_size.value_or(0)));
    if (header.status == MuxStatus::kKeepAlive) return std::nullopt;
    if (header.status == MuxStatus::kEnd) {
      if (!header.data_size) return Fail(kErrEof);
      EndAfterThisFrame();
    }
    const std::lock_guard lock(first_peer_mutex_);
    if (header.status == MuxStatus::kNew) first_peer_ = header.address;
    if (!header.data_size) return std::nullopt;
    return Packet{Buffer::CopyOf(payload), header.address.IsValid() ? header.address : first_peer_};
  }

  Status WriteHeader(ByteWriter& out, uint16_t size, const NetAddr& to) override {
    const MuxStatus status = global_id_ ? MuxStatus::kNew : MuxStatus::kKeep;
    TRY(WriteMuxHeader(out, {id_, status, to, true, global_id_, size}));
    if (std::exchange(global_id_, std::nullopt)) {
      const std::lock_guard lock(first_peer_mutex_);
      first_peer_ = to;
    }
    return {};
  }

  const uint16_t id_;
  std::optional<GlobalId> global_id_;  // until it has been sent
  std::mutex first_peer_mutex_;
  NetAddr first_peer_;  // stands for a frame that names none
};

class AddressedPackets final : public LayerOver<PacketStream, PacketStream> {
 public:
  using LayerOver::LayerOver;

  // A datagram whose peer can't be read costs only itself: the next one is whole all the same.
  Result<Packet> ReadPacket() override {
    for (;;) {
      Packet packet = TRY(inner_->ReadPacket());
      ByteReader reader(packet.data);
      const Result<uint8_t> type = reader.U8();
      if (!type || (*type != kIPv4 && *type != kIPv6)) continue;
      const Result<ByteView> ip = reader.Take(*type == kIPv4 ? 4 : 16);
      if (!ip) continue;
      const Result<uint16_t> port = reader.U16();
      if (!port) continue;
      packet.addr = AddrPort{IpAddr::FromBytes(*ip).Unmap(), *port};
      packet.data.Advance(packet.data.size() - reader.remaining());
      return packet;
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (!to.IsEndpoint()) return Fail("packet-addr cannot carry the name {}", to);
    const IpAddr ip = to.ip().Unmap();
    ByteWriter datagram;
    datagram.U8(ip.Is4() ? kIPv4 : kIPv6).Put(ip.bytes()).U16(to.port()).Put(payload);
    return inner_->WriteTo(datagram.view(), PacketAddrDestination());
  }

 private:
  enum Type : uint8_t { kIPv4 = 1, kIPv6 = 2 };
};

}  // namespace

PacketStreamPtr NewXudpClient(StreamPtr stream, const GlobalId& global_id) {
  return std::make_shared<Xudp>(std::move(stream), 0, global_id);
}

PacketStreamPtr NewXudpServer(StreamPtr frames, uint16_t id) {
  return std::make_shared<Xudp>(std::move(frames), id, std::nullopt);
}

PacketStreamPtr WithPacketAddresses(PacketStreamPtr packets) {
  return std::make_shared<AddressedPackets>(std::move(packets));
}

}  // namespace kestrune::vmess
