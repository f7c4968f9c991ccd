// Datagrams carried by a stream, each behind a header. A protocol supplies the header's two ends.
// Any number of tasks may write: each datagram goes out whole, in one call.
#pragma once

#include <optional>

#include "core/runtime/buffered_conn.h"
#include "core/runtime/sync.h"

namespace kestrune {

class PacketsOverStream : public LayerOver<PacketStream, BufferedConn> {
 public:
  static constexpr size_t kMaxPayload = 65535;

  Result<Packet> ReadPacket() final;
  // More than kMaxPayload is kErrMessageTooLong, and leaves the stream usable.
  Status WriteTo(ByteView payload, const NetAddr& to) override;

 protected:
  explicit PacketsOverStream(StreamPtr inner);

  // Takes one frame from the reader; none is a frame that holds no datagram. When the bytes run out
  // it fails with kErrUnexpectedEof and is called again with more.
  virtual Result<std::optional<Packet>> Parse(ByteReader& reader) = 0;
  // Called by Parse for a frame that ends the datagrams with its own: later reads fail with
  // kErrEof.
  void EndAfterThisFrame() { ended_ = true; }
  // Called for one datagram at a time, in the order in which they go out.
  virtual Status WriteHeader(ByteWriter& header, uint16_t size, const NetAddr& to) = 0;

  Mutex write_mutex_;

 private:
  bool ended_ = false;
};

// Each datagram is a 2-byte length and the payload. All go to and come from `peer`.
PacketStreamPtr NewLengthPrefixedPackets(StreamPtr stream, NetAddr peer);

}  // namespace kestrune
