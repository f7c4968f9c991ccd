// The two kinds of connection, Stream and PacketStream. Every protocol layer wraps one and is one.
//
// A connection has one reader and one writer at a time, which may be on different loops. `Close`
// and the deadlines may be called from any task, and wake a pending call. Dropping the last
// reference releases a connection without a farewell to the peer.
#pragma once

#include <functional>
#include <memory>

#include "base/address.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "core/runtime/buffer.h"
#include "core/runtime/context.h"

namespace kestrune {

class PassThrough;
class SocketStream;

// What both kinds have.
class StreamBase {
 public:
  virtual ~StreamBase() = default;

  // Pending and later calls fail with kErrClosed. May be called twice. A layer that says farewell
  // to its peer waits for that only briefly.
  virtual void Close() = 0;
  // Closes, and tells the peer, where the protocol can, that the connection broke rather than
  // ended, so that it takes what came for no whole: a socket resets, and a stream of a session
  // says so in its end. Elsewhere the same as Close.
  virtual void Abort() { Close(); }

  // Past the deadline, calls fail with kErrTimeout until it is moved; kNoDeadline clears it. A read
  // that timed out has lost no bytes; after a write that timed out the stream is unusable. Setting
  // a deadline never waits.
  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetWriteDeadline(TimePoint deadline) = 0;
  void SetDeadline(TimePoint deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  virtual NetAddr LocalAddr() const = 0;

  // The connection that this one wraps, if any.
  virtual StreamBase* Upstream() { return nullptr; }
  // When the system's socket beneath last took bytes of what was written here, or the epoch where
  // nothing tells: a write through a slow path is taken a piece at a time, so during a long one
  // this tells a session above, waiting for its peer's answer, that the path still drains what
  // went before. A layer that passes what it is written on asks the one it wraps; one that shares
  // a connection with others tells of the bytes that it was given.
  virtual TimePoint LastSent();
  // What a relay looks for beneath each connection, one layer after another: the system's socket,
  // and above it the layers that let every byte pass. A question each, cheaper than a cast.
  virtual SocketStream* AsSocket() { return nullptr; }
  virtual PassThrough* AsPassThrough() { return nullptr; }
};

class Stream : public StreamBase {
 public:
  // The end of the stream is the failure kErrEof. Zero bytes read is not the end.
  virtual Result<size_t> Read(MutableBytes buffer) = 0;
  // Writes everything or fails.
  virtual Status Write(ByteView bytes) = 0;
  // Writes the parts as one, such as a header and its payload.
  virtual Status WriteParts(std::span<const ByteView> parts);

  // Waits, under the read deadline, until Read has something to do, so that an idle reader needs no
  // buffer. Returning too early only costs memory; a stream must never wait here while Read could
  // give bytes or its end.
  virtual Status WaitReadable() { return {}; }

  // Tells the peer that nothing more will be written. kErrUnsupported where the protocol can't.
  virtual Status CloseWrite() { return Fail(kErrUnsupported); }

  virtual NetAddr RemoteAddr() const = 0;

  // Whether this layer sends its handshake with its first write, which may be empty, and has not.
  virtual bool HandshakePending() const { return false; }
};
using StreamPtr = std::shared_ptr<Stream>;

struct Packet {
  Buffer data;
  NetAddr addr;  // where it came from
  IpAddr local;  // where it was sent to, from a socket that notes it (SocketOptions)
};

// A datagram in storage that its reader lends for the length of one call.
struct PacketView {
  MutableBytes data;
  NetAddr addr;  // where it came from
  IpAddr local;  // as Packet's
};
// Takes datagrams as they lie in the reader's storage, keeping only what it copies.
using PacketViewsTaker = std::function<void(std::span<PacketView>)>;

// One datagram of a batch to send, and whether it went.
struct OutgoingPacket {
  ByteView payload;
  NetAddr to;
  bool sent = false;
};

class PacketStream : public StreamBase {
 public:
  // One whole datagram, which may be empty. No buffer is held while waiting.
  virtual Result<Packet> ReadPacket() = 0;
  // Waits as ReadPacket does, then adds to `into` the datagrams that have come as well, as many as
  // a socket has taken from the system in one call, `most` in all.
  virtual Status ReadBatch(std::vector<Packet>& into, size_t most);
  // Waits as ReadBatch does, then gives `take` what has come, in runs of at most `most`. A socket
  // lends its own storage, which saves a copy of each datagram to a reader that parses it at once;
  // other layers lend their packets' buffers. The storage is lent until `take` returns.
  virtual Status ReadInPlace(size_t most, const PacketViewsTaker& take);
  virtual Status WriteTo(ByteView payload, const NetAddr& to) = 0;
  // As WriteTo, from the address `from` of this machine, an answer's to a datagram sent there: a
  // socket that notes where datagrams were sent to sends from it, others as WriteTo does.
  virtual Status WriteFrom(ByteView payload, const NetAddr& to, const IpAddr& /*from*/) {
    return WriteTo(payload, to);
  }
  // Datagrams of `segment_size` bytes laid end to end, the last perhaps shorter, all to one
  // address and from `from`, as WriteFrom: a socket sends them in one call where it can; other
  // layers one by one.
  virtual Status WriteSegments(ByteView datagrams, size_t segment_size, const NetAddr& to,
                               const IpAddr& from);
  // Each datagram in order: a socket gives the system many in one call where it can, other layers
  // one by one. One that fails is lost alone, the rest still go, and the first failure is the
  // result. Each says whether it was sent.
  virtual Status WriteBatch(std::span<OutgoingPacket> packets);
};
using PacketStreamPtr = std::shared_ptr<PacketStream>;

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // Fails with kErrClosed after Close.
  virtual Result<StreamPtr> Accept() = 0;
  // From any task. When it returns, the address is free.
  virtual void Close() = 0;
  virtual NetAddr Addr() const = 0;
};
using StreamListenerPtr = std::shared_ptr<StreamListener>;

// Fills the buffer. The stream's end is kErrEof before the first byte and kErrUnexpectedEof after
// it. What was read before a failure is lost: a layer that must survive a read deadline in the
// middle of a frame peeks at a BufferedConn instead.
Status ReadFull(Stream& stream, MutableBytes buffer);
Result<Bytes> ReadBytes(Stream& stream, size_t count);
template <size_t N>
Result<std::array<uint8_t, N>> ReadArray(Stream& stream) {
  std::array<uint8_t, N> array;
  TRY(ReadFull(stream, array));
  return array;
}
Result<uint8_t> ReadU8(Stream& stream);
Result<uint16_t> ReadU16(Stream& stream);
// Up to the end of the stream; more than `limit` bytes is kErrMessageTooLong.
Result<Bytes> ReadAll(Stream& stream, size_t limit);
Status SkipBytes(Stream& stream, size_t count);

inline Status WriteParts(Stream& stream, std::initializer_list<ByteView> parts) {
  return stream.WriteParts(parts);
}

// The outermost layer of a kind, starting with the connection itself; null when there is none.
template <typename Layer>
Layer* FindUpstream(StreamBase& stream) {
  for (StreamBase* layer = &stream; layer != nullptr; layer = layer->Upstream()) {
    if (auto* found = dynamic_cast<Layer*>(layer)) return found;
  }
  return nullptr;
}

// Whether any layer's handshake waits for the first write.
bool NeedHandshake(Stream& stream);

// Runs the steps of a handshake, which give a Result, under a context: calls on the connection give
// up when the context ends, and the failure is then the context's. Afterwards the connection has no
// deadlines.
//
//   TRY(SetupContextForConn(ctx, *conn, [&] { return socks5::ClientHandshake(*conn, target); }));
template <typename Steps>
auto SetupContextForConn(const Context& ctx, StreamBase& conn, Steps steps) -> decltype(steps()) {
  TRY(ctx.Check());
  conn.SetDeadline(ctx.deadline());
  auto result = [&] {
    const CancelHook hook(ctx, [&conn] { conn.SetDeadline(kExpired); });
    return steps();
  }();
  conn.SetDeadline(kNoDeadline);
  if (!result) TRY(ctx.Check());
  return result;
}

}  // namespace kestrune
