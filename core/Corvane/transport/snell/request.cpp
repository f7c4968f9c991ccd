#include "core/Corvane/transport/snell/snell.h"

#include <mutex>

#include "core/runtime/sync.h"

namespace kestrune::snell {
namespace {

constexpr ErrorCode kErrUdpAddress{"snell UDP address invalid"};
// A datagram that no frame holds is lost alone: the engine ends no association for it.
Error PayloadTooLarge() { return Error(kErrMessageTooLong, "snell UDP payload too large"); }

Result<std::string> ReadText(Stream& conn) {
  const uint8_t size = TRY(ReadU8(conn));
  const Bytes text = TRY(ReadBytes(conn, size));
  return std::string(AsText(text));
}

}  // namespace

Status WriteHeader(Stream& conn, std::string_view host, uint16_t port, int version, bool reuse) {
  if (host.empty() || host.size() > 255) return Fail("snell host must have 1 to 255 bytes");
  const Command command = version == 2 || reuse ? Command::kConnectReuse : Command::kConnect;
  ByteWriter out;
  out.U8(1).U8(uint8_t(command)).U8(0).Prefixed(1, AsBytes(host)).U16(port);
  return conn.Write(out.view());
}

Status WriteUdpHeader(Stream& conn, int version) {
  if (version < 3) return Fail("unsupport UDP version");
  const std::array<uint8_t, 3> header{1, uint8_t(Command::kUdp), 0};
  return conn.Write(header);
}

Result<Request> ReadRequest(Stream& conn) {
  const auto head = TRY(ReadArray<2>(conn));
  if (head[0] != 1) return Fail("snell invalid protocol version: {}", head[0]);
  Request request{Command(head[1]), {}, {}};
  if (request.command == Command::kPing) return request;
  request.client_id = TRY(ReadText(conn));
  switch (request.command) {
    case Command::kConnect:
    case Command::kConnectReuse: {
      const std::string host = TRY(ReadText(conn));
      if (host.empty()) return Fail("snell connect host is empty");
      const uint16_t port = TRY(ReadU16(conn));
      request.destination = NetAddr::FromHost(host, port);
      if (request.destination.IsEndpoint())
        request.destination = request.destination.endpoint().Unmap();
      return request;
    }
    case Command::kUdp:
      return request;
    default:
      return Fail("snell unknown command: {}", head[1]);
  }
}

Status WriteCommandError(Stream& conn, uint8_t code, std::string_view message) {
  message = message.substr(0, 255);
  ByteWriter out;
  out.U8(2).U8(code).Prefixed(1, AsBytes(message));
  return conn.Write(out.view());
}

Result<Buffer> EncodeUdpRequest(const NetAddr& to, ByteView payload) {
  ByteWriter out;
  out.U8(1);
  if (to.IsEndpoint()) {
    const IpAddr ip = to.ip();
    out.U8(0).U8(ip.Is4() ? 4 : 6).Put(ip.bytes());
  } else if (to.IsName() && to.name().size() <= 255) {
    out.Prefixed(1, AsBytes(to.name()));
  } else {
    return Fail(kErrUdpAddress);
  }
  out.U16(to.port());
  if (out.size() + payload.size() > kMaxFrame) return Fail(PayloadTooLarge());
  out.Put(payload);
  return Buffer::CopyOf(out.view());
}

Result<Packet> ParseUdpRequest(ByteView datagram) {
  if (datagram.size() < 2 || datagram[0] != 1) return Fail("snell invalid UDP request");
  const size_t name = datagram[1];
  if (name != 0) {
    // Empty datagrams to a name are sent by clients as readily as to an address.
    if (datagram.size() < name + 4) return Fail("snell invalid UDP domain request");
    const std::string host(AsText(datagram.subspan(2, name)));
    const uint16_t port = LoadBigEndian<uint16_t>(datagram.subspan(2 + name, 2));
    return Packet{Buffer::CopyOf(datagram.subspan(4 + name)), NetAddr::FromHost(host, port)};
  }
  if (datagram.size() < 3) return Fail("snell invalid UDP IP request");
  size_t size = 0;
  if (datagram[2] == 4) {
    size = 4;
  } else if (datagram[2] == 6) {
    size = 16;
  } else {
    return Fail("snell invalid UDP address type");
  }
  if (datagram.size() < 5 + size) {
    if (size == 4) return Fail("snell invalid UDP IPv4 request");
    return Fail("snell invalid UDP IPv6 request");
  }
  const IpAddr ip = IpAddr::FromBytes(datagram.subspan(3, size)).Unmap();
  const uint16_t port = LoadBigEndian<uint16_t>(datagram.subspan(3 + size, 2));
  return Packet{Buffer::CopyOf(datagram.subspan(5 + size)), AddrPort{ip, port}};
}

Result<Buffer> EncodeUdpResponse(const NetAddr& from, ByteView payload) {
  if (!from.IsEndpoint()) return Fail("snell UDP response address invalid");
  const IpAddr ip = from.ip();
  ByteWriter out;
  out.U8(ip.Is4() ? 4 : 6).Put(ip.bytes()).U16(from.port());
  if (out.size() + payload.size() > kMaxFrame) return Fail(PayloadTooLarge());
  out.Put(payload);
  return Buffer::CopyOf(out.view());
}

Result<Packet> ParseUdpResponse(ByteView datagram) {
  if (datagram.empty()) return Fail("insufficient UDP length");
  size_t size = 0;
  if (datagram[0] == 4) {
    size = 4;
  } else if (datagram[0] == 6) {
    size = 16;
  } else {
    return Fail("ip version invalid");
  }
  if (datagram.size() < 3 + size) return Fail("insufficient UDP length");
  const IpAddr ip = IpAddr::FromBytes(datagram.subspan(1, size));
  const uint16_t port = LoadBigEndian<uint16_t>(datagram.subspan(1 + size, 2));
  return Packet{Buffer::CopyOf(datagram.subspan(3 + size)), AddrPort{ip, port}};
}

namespace {

// Its locks are held across the waits of the connection, and so are a task's.
class PacketConn final : public LayerOver<PacketStream, Conn> {
 public:
  using LayerOver::LayerOver;

  Result<Packet> ReadPacket() override {
    std::lock_guard lock(read_mutex_);
    TRY(inner_->ReadReply());
    // One that can't be taken costs only itself: its frame is whole.
    for (;;) {
      const Buffer frame = TRY(inner_->ReadFrame());
      if (Result<Packet> packet = ParseUdpResponse(frame.view())) return packet;
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const Buffer datagram = TRY(EncodeUdpRequest(to, payload));
    std::lock_guard lock(write_mutex_);
    return inner_->WriteFrame(datagram.view());
  }

 private:
  Mutex read_mutex_;
  Mutex write_mutex_;
};

}  // namespace

PacketStreamPtr NewPacketConn(ConnPtr conn) {
  return std::make_shared<PacketConn>(std::move(conn));
}

}  // namespace kestrune::snell
