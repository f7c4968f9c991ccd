// What carries whole packets to the server: a UDP socket, a datagram each, or a TCP stream, each
// packet behind its 2-byte length; and the mux, which reads the carrier in a task of its own and
// sorts control packets from data packets.
//
// Reading a carrier is for one task; writes may come from any number, and each packet goes to the
// connection in one write. Closing the carrier closes the connection and wakes its reader.
#pragma once

#include "core/runtime/buffer.h"
#include "core/runtime/channel.h"
#include "core/runtime/stream.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"

namespace kestrune::openvpn {

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  // The next whole packet.
  virtual Result<Buffer> ReadPacket() = 0;
  // Gives up, with the context's error, when the context ends.
  virtual Status WritePacket(const Context& ctx, ByteView packet) = 0;
  // Over a stream they go in one write.
  virtual Status WritePackets(const Context& ctx, std::span<const ByteView> packets) {
    for (const ByteView packet : packets) TRY(WritePacket(ctx, packet));
    return {};
  }
  virtual void Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual bool reliable() const = 0;  // whether lost packets are the carrier's to resend
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// `conn` is a connected UDP socket, each read and write a datagram.
PacketIOPtr NewDatagramPacketIO(StreamPtr conn);
PacketIOPtr NewTCPPacketIO(StreamPtr conn);

class PacketMux {
 public:
  static constexpr size_t kControlQueue = 64;
  static constexpr size_t kDataQueue = 256;

  // Starts reading the carrier, which it owns, in a task of the group. The task keeps what it
  // touches, so the mux may go before it ends.
  PacketMux(PacketIOPtr io, TaskGroup& tasks);
  ~PacketMux() { Close(); }

  // A full queue stops the reading of the carrier until a packet is taken, but for data over UDP,
  // which is dropped when its queue is full. After Close these fail with kErrClosed.
  Result<Buffer> ReadPacket(const Context& ctx);
  Result<Buffer> ReadDataPacket(const Context& ctx);
  // A data packet that is queued already, without waiting.
  std::optional<Buffer> TryReadDataPacket() { return state_->data.TryReceive(); }
  Status WritePacket(const Context& ctx, ByteView packet) {
    return state_->io->WritePacket(ctx, packet);
  }
  Status WritePackets(const Context& ctx, std::span<const ByteView> packets) {
    return state_->io->WritePackets(ctx, packets);
  }
  void Close() { state_->Close(); }
  bool closed() const { return state_->control.IsClosed(); }
  bool reliable() const { return state_->io->reliable(); }

 private:
  struct State {
    explicit State(PacketIOPtr carrier) : io(std::move(carrier)) {}
    void Run();
    void Close();

    const PacketIOPtr io;
    Channel<Buffer> control{kControlQueue};
    Channel<Buffer> data{kDataQueue};
  };
  const std::shared_ptr<State> state_;
};

}  // namespace kestrune::openvpn
