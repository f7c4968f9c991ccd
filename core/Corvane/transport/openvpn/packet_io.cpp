#include "core/Corvane/transport/openvpn/packet_io.h"

#include <mutex>

#include "core/Corvane/transport/openvpn/packet.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/socket.h"

namespace kestrune::openvpn {
namespace {

constexpr size_t kMaxDatagram = 65536;

// Writes one packet at a time under the context's deadline, which ends a write that the peer holds
// up. A time-out of the connection is then the context's.
class Writer {
 public:
  explicit Writer(StreamPtr conn) : conn_(std::move(conn)) {}

  Status Write(const Context& ctx, std::span<const ByteView> parts) {
    TRY(ctx.Check());
    const std::lock_guard lock(mutex_);
    if (ctx.deadline() != deadline_) {
      conn_->SetWriteDeadline(ctx.deadline());
      deadline_ = ctx.deadline();
    }
    Status written = [&] {
      const CancelHook hook(ctx, [this] { conn_->SetWriteDeadline(kExpired); });
      return conn_->WriteParts(parts);
    }();
    if (!written && written.error().IsTimeout() && ctx.IsDone()) return ctx.Check();
    return written;
  }

 private:
  const StreamPtr conn_;
  Mutex mutex_;
  TimePoint deadline_ = kNoDeadline;
};

class DatagramPacketIO final : public PacketIO {
 public:
  explicit DatagramPacketIO(StreamPtr conn) : conn_(conn), writer_(std::move(conn)) {}

  // One reader: each datagram is copied out of the one buffer, at its own size. What the socket
  // tells of an earlier datagram, as a refusal while the server restarts, stands for the loss of
  // that one: the control channel and the tunnel's streams make up for it as for any other.
  Result<Buffer> ReadPacket() override {
    Result<size_t> read = conn_->Read(buffer_);
    while (!read && TellsOfOneDatagram(read.error())) read = conn_->Read(buffer_);
    const size_t size = TRY(read);
    return Buffer::CopyOf(ByteView(buffer_).first(size));
  }
  // A datagram that the system refuses to send, as a firewall's drop or a socket short of room
  // for a moment does, is as good as lost: the control channel sends its messages again and the
  // tunnel's own streams theirs. Only a closed socket or the caller's deadline fails the write.
  Status WritePacket(const Context& ctx, ByteView packet) override {
    Status written = writer_.Write(ctx, std::span(&packet, 1));
    if (!written && !written.error().Is(kErrClosed) && !written.error().IsTimeout() &&
        !ctx.IsDone()) {
      return {};
    }
    return written;
  }
  void Close() override { conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  bool reliable() const override { return false; }

 private:
  const StreamPtr conn_;
  Writer writer_;
  Bytes buffer_ = Bytes(kMaxDatagram);
};

class StreamPacketIO final : public PacketIO {
 public:
  explicit StreamPacketIO(StreamPtr conn) : conn_(NewBufferedConn(conn)), writer_(conn) {
    conn_->SetReadAhead(kMaxDatagram);
  }

  Result<Buffer> ReadPacket() override {
    const size_t size = LoadBigEndian<uint16_t>(TRY(conn_->Peek(2)));
    if (size == 0) return Fail("empty openvpn tcp packet");
    const MutableBytes frame = TRY(conn_->Peek(2 + size));
    Buffer packet = Buffer::CopyOf(frame.subspan(2));
    conn_->Discard(2 + size);
    return packet;
  }
  Status WritePacket(const Context& ctx, ByteView packet) override {
    if (packet.size() > 65535) return Fail("openvpn tcp packet too large: {}", packet.size());
    return WritePackets(ctx, std::span(&packet, 1));
  }
  Status WritePackets(const Context& ctx, std::span<const ByteView> packets) override {
    std::vector<std::array<uint8_t, 2>> lengths(packets.size());
    std::vector<ByteView> parts;
    parts.reserve(2 * packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].size() > 65535) {
        return Fail("openvpn tcp packet too large: {}", packets[i].size());
      }
      StoreBigEndian<uint16_t>(lengths[i], static_cast<uint16_t>(packets[i].size()));
      parts.push_back(lengths[i]);
      parts.push_back(packets[i]);
    }
    return writer_.Write(ctx, parts);
  }
  void Close() override { conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  bool reliable() const override { return true; }

 private:
  const BufferedConnPtr conn_;
  Writer writer_;
};

}  // namespace

PacketIOPtr NewDatagramPacketIO(StreamPtr conn) {
  return std::make_shared<DatagramPacketIO>(std::move(conn));
}

PacketIOPtr NewTCPPacketIO(StreamPtr conn) {
  return std::make_shared<StreamPacketIO>(std::move(conn));
}

PacketMux::PacketMux(PacketIOPtr io, TaskGroup& tasks)
    : state_(std::make_shared<State>(std::move(io))) {
  if (!tasks.Spawn([state = state_] { state->Run(); })) Close();
}

void PacketMux::State::Run() {
  while (true) {
    Result<Buffer> packet = io->ReadPacket();
    if (!packet) break;
    if (packet->empty()) continue;
    const bool is_control = IsControl(OpcodeOf(packet->data()[0]));
    // Over UDP a data packet that finds no room is lost, as the network may lose it, rather than
    // hold up the control packets behind it: before the first key nobody reads data, and anyone
    // who sends with the server's address could otherwise stall the handshake.
    if (!is_control && !io->reliable()) {
      if (data.IsClosed()) break;
      data.TrySend(std::move(*packet));
      continue;
    }
    if (!(is_control ? control : data).Send({}, std::move(*packet))) break;
  }
  Close();
}

void PacketMux::State::Close() {
  control.Close();
  data.Close();
  io->Close();
}

Result<Buffer> PacketMux::ReadPacket(const Context& ctx) {
  Result<Buffer> packet = state_->control.Receive(ctx);
  if (!packet && packet.error().Is(kErrChannelClosed)) return Fail(kErrClosed);
  return packet;
}

Result<Buffer> PacketMux::ReadDataPacket(const Context& ctx) {
  Result<Buffer> packet = state_->data.Receive(ctx);
  if (!packet && packet.error().Is(kErrChannelClosed)) return Fail(kErrClosed);
  return packet;
}

}  // namespace kestrune::openvpn
