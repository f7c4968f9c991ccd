/*
 * Gives the two kinds of connection their default behaviour and builds the reading helpers on it.
 * The batch, segment and parts calls fall back on the single-datagram or single-buffer calls, so a
 * layer that overrides only those still works, a piece at a time. ReadFull turns short reads into
 * exact ones, and the fixed-size reads and SkipBytes rest on it. The questions about a whole stack
 * of layers follow Upstream down to the innermost one.
 */
#include "core/runtime/stream.h"

namespace kestrune {

namespace {
constexpr size_t kChunkSize = 16 * 1024;
}

// With a segment_size of 1200, 2500 bytes go as 1200, 1200 and 100. The size must be above zero,
// or `at` would never advance. The first failure ends the loop, and the segments after it are not
// sent.
Status PacketStream::WriteSegments(ByteView datagrams, size_t segment_size, const NetAddr& to,
                                   const IpAddr& from) {
  for (size_t at = 0; at < datagrams.size(); at += segment_size) {
    TRY(WriteFrom(datagrams.subspan(at, std::min(segment_size, datagrams.size() - at)), to, from));
  }
  return {};
}

Status PacketStream::ReadBatch(std::vector<Packet>& into, size_t /*most*/) {
  into.push_back(TRY(ReadPacket()));
  return {};
}

Status PacketStream::ReadInPlace(size_t most, const PacketViewsTaker& take) {
  std::vector<Packet> batch;
  TRY(ReadBatch(batch, most));
  std::vector<PacketView> views;
  views.reserve(batch.size());
  for (Packet& packet : batch) {
    // The view points into the packet's buffer, so `batch` has to outlive the call of `take`.
    views.push_back({packet.data.span(), std::move(packet.addr), packet.local});
  }
  take(views);
  return {};
}

Status PacketStream::WriteBatch(std::span<OutgoingPacket> packets) {
  Status first = {};
  for (OutgoingPacket& packet : packets) {
    Status sent = WriteTo(packet.payload, packet.to);
    packet.sent = sent.has_value();
    // Only the first failure is kept; later ones show in their packet's `sent` alone.
    if (!sent && first) first = std::move(sent);
  }
  return first;
}

Status Stream::WriteParts(std::span<const ByteView> parts) {
  if (parts.size() == 1) return Write(parts[0]);
  size_t total = 0;
  for (const ByteView part : parts) total += part.size();
  Buffer joined(total);
  joined.Truncate(0);
  for (const ByteView part : parts) joined.Append(part);
  return Write(joined);
}

Status ReadFull(Stream& stream, MutableBytes buffer) {
  for (size_t filled = 0; filled < buffer.size();) {
    const Result<size_t> count = stream.Read(buffer.subspan(filled));
    if (!count) {
      return filled > 0 && count.error().Is(kErrEof) ? Fail(kErrUnexpectedEof)
                                                     : Fail(count.error());
    }
    filled += *count;
  }
  return {};
}

Result<Bytes> ReadBytes(Stream& stream, size_t count) {
  Bytes bytes(count);
  TRY(ReadFull(stream, bytes));
  return bytes;
}

Result<uint8_t> ReadU8(Stream& stream) { return TRY(ReadArray<1>(stream))[0]; }

Result<uint16_t> ReadU16(Stream& stream) {
  const auto bytes = TRY(ReadArray<2>(stream));
  return LoadBigEndian<uint16_t>(bytes);
}

Result<Bytes> ReadAll(Stream& stream, size_t limit) {
  Bytes all;
  Buffer chunk(kChunkSize);
  while (true) {
    const Result<size_t> count = stream.Read(chunk);
    if (!count && count.error().Is(kErrEof)) return all;
    // `all` never outgrows the limit, so the subtraction can't wrap. With a limit of 10 and 8
    // bytes held, a read of 3 fails.
    if (TRY(count) > limit - all.size()) return Fail(kErrMessageTooLong);
    Append(all, chunk.view().first(*count));
  }
}

Status SkipBytes(Stream& stream, size_t count) {
  Buffer chunk(std::min(count, kChunkSize));
  while (count > 0) {
    // 40000 bytes are skipped as 16384, 16384 and 7232.
    const size_t step = std::min(count, chunk.size());
    TRY(ReadFull(stream, chunk.span().first(step)));
    count -= step;
  }
  return {};
}

TimePoint StreamBase::LastSent() {
  StreamBase* const inner = Upstream();
  return inner != nullptr ? inner->LastSent() : TimePoint();
}

bool NeedHandshake(Stream& stream) {
  for (StreamBase* layer = &stream; layer != nullptr; layer = layer->Upstream()) {
    // A datagram layer in the stack gives null here and is passed over, and the walk goes on
    // beneath it.
    const auto* as_stream = dynamic_cast<Stream*>(layer);
    if (as_stream != nullptr && as_stream->HandshakePending()) return true;
  }
  return false;
}

}  // namespace kestrune
