/*
 * Cuts a stream into datagrams and writes each one behind its header. ReadPacket lets Parse try on
 * whatever is buffered and drops bytes only once a whole frame was taken, so Parse can start over
 * without keeping state.
 */
#include "core/wire/framing/packets_over_stream.h"

#include "core/runtime/task.h"

namespace kestrune {
namespace {

constexpr size_t kReadAhead = 16 << 10;

class LengthPrefixedPackets final : public PacketsOverStream {
 public:
  LengthPrefixedPackets(StreamPtr stream, NetAddr peer)
      : PacketsOverStream(std::move(stream)), peer_(std::move(peer)) {}

 private:
  Result<std::optional<Packet>> Parse(ByteReader& reader) override {
    const ByteView payload = TRY(reader.Prefixed(2));
    return Packet{Buffer::CopyOf(payload), peer_};
  }

  Status WriteHeader(ByteWriter& header, uint16_t size, const NetAddr&) override {
    header.U16(size);
    return {};
  }

  const NetAddr peer_;
};

}  // namespace

PacketsOverStream::PacketsOverStream(StreamPtr inner)
    : LayerOver(std::make_shared<BufferedConn>(std::move(inner))) {
  inner_->SetReadAhead(kReadAhead);
}

Result<Packet> PacketsOverStream::ReadPacket() {
  if (ended_) return Fail(kErrEof);
  for (size_t wanted = 1;;) {
    YieldOccasionally();
    TRY(inner_->Peek(wanted));
    ByteReader reader(inner_->PeekBuffered());
    Result<std::optional<Packet>> frame = Parse(reader);
    if (!frame) {
      if (!frame.error().Is(kErrUnexpectedEof)) return Fail(frame.error());
      // One byte more than there is now makes the next Peek wait for news. With 40 bytes of a
      // 102-byte frame buffered, it waits for the 41st and then parses from the start again.
      wanted = inner_->Buffered() + 1;
      continue;
    }
    // What Parse left in the reader belongs to the next frame and stays buffered.
    inner_->Discard(inner_->Buffered() - reader.remaining());
    if (*frame) return std::move(**frame);
    wanted = 1;
  }
}

Status PacketsOverStream::WriteTo(ByteView payload, const NetAddr& to) {
  // Checked before anything is written, and it keeps the size within the 16 bits that WriteHeader
  // takes.
  if (payload.size() > kMaxPayload) return Fail(kErrMessageTooLong);
  const std::lock_guard lock(write_mutex_);
  ByteWriter header;
  TRY(WriteHeader(header, payload.size(), to));
  return WriteParts(*inner_, {header.view(), payload});
}

PacketStreamPtr NewLengthPrefixedPackets(StreamPtr stream, NetAddr peer) {
  return std::make_shared<LengthPrefixedPackets>(std::move(stream), std::move(peer));
}

}  // namespace kestrune
