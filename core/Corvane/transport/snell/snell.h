// Snell: each direction of a connection is sealed under a key that Argon2id derives from the
// pre-shared key and that direction's salt. Versions 1 to 3 frame it in AEAD chunks, version 4 in
// padded frames of its own. Inside, a request header opens each proxied stream, the server answers
// with one byte, and an empty frame ends a request on a connection that is kept for the next one.
#pragma once

#include "core/runtime/stream_layer.h"

namespace kestrune {
class BufferedConn;
}

namespace kestrune::snell {

// The empty frame that ends one direction of a request; the connection goes on.
inline constexpr ErrorCode kErrZeroChunk{"zero chunk"};

inline constexpr size_t kMaxFrame = 0x3fff;

enum class Command : uint8_t { kPing = 0, kConnect = 1, kConnectReuse = 5, kUdp = 6 };

class Conn : public StreamLayer {
 public:
  // A server never reads a reply byte; a client reads one before each request's first data.
  Conn(StreamPtr inner, std::string psk, int version, bool server);
  ~Conn() override;

  // One frame's payload at a time; the empty frame is kErrZeroChunk, after which the next request
  // may follow.
  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  Status WaitReadable() override;
  // The frames tell nothing of how the connection ends, which the one beneath tells: a stream that
  // broke lets the peer know so through it.
  void Abort() override { inner_->Abort(); }

  // Whole frames, for datagrams: at most kMaxFrame bytes, and never mixed with Read.
  Result<Buffer> ReadFrame();
  Status WriteFrame(ByteView bytes);

  Status ReadReply();
  // Ends this direction of a request; the next Read expects a fresh reply.
  Status HalfClose();
  void ExpectReply() { reply_ = false; }

 private:
  class Sealer;
  class Opener;

  Result<ByteView> NextPayload();
  Result<Buffer> ReadNextFrame();
  size_t TakeHeld(MutableBytes buffer);
  Status StartReading();
  Status StartWriting();
  Status ReadPlain(MutableBytes out);

  const std::shared_ptr<BufferedConn> in_;  // what is read ahead of the frames taken
  const std::string psk_;
  const int version_;
  bool reply_;
  std::unique_ptr<Sealer> sealer_;
  std::unique_ptr<Opener> opener_;
  Buffer held_;
  size_t held_offset_ = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Padding of `size` bytes for a version-4 frame whose sealed payload is `sealed`.
Bytes MakePadding(ByteView sealed, size_t size);

// The first Argon2id output bytes for the key and salt.
Result<Bytes> DeriveKey(std::string_view psk, ByteView salt, size_t size);

// Hosts of more than 255 bytes are refused.
Status WriteHeader(Stream& conn, std::string_view host, uint16_t port, int version, bool reuse);
Status WriteUdpHeader(Stream& conn, int version);

struct Request {
  Command command;
  std::string client_id;
  NetAddr destination;  // for kConnect and kConnectReuse
};
// What the server reads after the salt; a ping has no more.
Result<Request> ReadRequest(Stream& conn);
// Error replies are cut to 255 bytes of message.
Status WriteCommandError(Stream& conn, uint8_t code, std::string_view message);

// Datagrams over a kUdp request, one to a frame. From a client, to a name or an address:
Result<Buffer> EncodeUdpRequest(const NetAddr& to, ByteView payload);
Result<Packet> ParseUdpRequest(ByteView datagram);
// From the server, always from an address.
Result<Buffer> EncodeUdpResponse(const NetAddr& from, ByteView payload);
Result<Packet> ParseUdpResponse(ByteView datagram);

// The client's side of a kUdp request whose header has been written.
PacketStreamPtr NewPacketConn(ConnPtr conn);

}  // namespace kestrune::snell
