/*
 * Turns QUIC frames into bytes and bytes back into frames. ReadFrame takes one frame off the front
 * of the reader: the type picks the layout, and ReadAck, ReadStream and ReadBytesOf handle the
 * parts that vary in size. Malformed input comes back as a Violation whose transport code says how
 * the connection should fail, and the reader is then left partway through the frame, so reading
 * can't go on from there. The Write functions append to the writer and make no checks of their own
 * on ranges or order. A STREAM or DATAGRAM frame written as last has no length and takes in
 * everything after it, so nothing may follow it in the packet.
 */
#include "core/wire/quic/frames.h"

#include <initializer_list>

#include "core/wire/quic/transport_error.h"
#include "core/wire/quic/varint.h"

namespace kestrune::quic {
namespace {

// A stream id is a 62-bit number whose two low bits give the stream's kind, which leaves 2^60 ids
// for each kind.
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;

// A field that is cut short makes the frame malformed.
template <typename T>
Result<T> Field(Result<T> result) {
  // Replaces the reader's own error, so that the failure carries a transport code.
  if (!result) return Violation(TransportCode::kFrameEncodingError, "truncated frame");
  return result;
}
// Gives the value, or returns the failure from the enclosing function, which therefore has to
// return a Result. ReadBytesOf makes its own Violation and needs only TRY.
#define FIELD(expr) TRY(Field(expr))

// Works down from the largest number. With largest 100 and first length 10 the first range is
// 90..100; a gap of 28 and a length of 10 then give 90 - 28 - 2 = 60 as the next high end and 50
// as its low end.
Result<AckFrame> ReadAck(ByteReader& reader, bool ecn) {
  AckFrame frame;
  frame.ecn = ecn;
  const uint64_t largest = FIELD(ReadVarint(reader));
  frame.ack_delay = FIELD(ReadVarint(reader));
  const uint64_t count = FIELD(ReadVarint(reader));
  const uint64_t first = FIELD(ReadVarint(reader));
  // Checked before subtracting, since these are unsigned and would wrap to a huge number. A length
  // equal to the largest is fine and reaches down to 0.
  if (first > largest) return Violation(TransportCode::kFrameEncodingError, "ack below zero");
  frame.ranges.push_back({largest - first, largest});
  uint64_t smallest = largest - first;
  // Each range takes at least two bytes, so the count can't claim more than the packet holds.
  if (count > reader.remaining() / 2) {
    return Violation(TransportCode::kFrameEncodingError, "too many ack ranges");
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t gap = FIELD(ReadVarint(reader));
    const uint64_t length = FIELD(ReadVarint(reader));
    // A varint is below 2^62, so adding 2 can't overflow.
    if (smallest < gap + 2) return Violation(TransportCode::kFrameEncodingError, "ack below zero");
    // The gap is one less than the count of missing numbers, and the high end lies one below
    // those. Between 90 and 60 there are 29 missing numbers, 61 to 89, sent as 28.
    const uint64_t high = smallest - gap - 2;
    if (length > high) return Violation(TransportCode::kFrameEncodingError, "ack below zero");
    smallest = high - length;
    // Ranges past the limit are still read and checked, because the ECN counts and the next frame
    // come after them. As the order is descending, those kept cover the highest numbers.
    if (frame.ranges.size() < kMaxAckRanges) frame.ranges.push_back({smallest, high});
  }
  if (ecn) {
    for (uint64_t& counted : frame.ecn_counts) counted = FIELD(ReadVarint(reader));
  }
  return frame;
}

// Compares in 64 bits before taking anything, so a false length from the peer can't reach past the
// packet. A size of 0 gives an empty view.
Result<ByteView> ReadBytesOf(ByteReader& reader, uint64_t size) {
  if (size > reader.remaining()) {
    return Violation(TransportCode::kFrameEncodingError, "frame longer than its packet");
  }
  return *reader.Take(size);
}

// The three low bits of the type say what is present: 0x04 an offset, 0x02 a length, 0x01 the end
// of the stream. Type 0x0e thus has an offset and a length but does not end the stream.
Result<Frame> ReadStream(ByteReader& reader, uint64_t type) {
  StreamFrame frame;
  frame.stream_id = FIELD(ReadVarint(reader));
  if ((type & 0x04) != 0) frame.offset = FIELD(ReadVarint(reader));
  const uint64_t size = (type & 0x02) != 0 ? FIELD(ReadVarint(reader)) : reader.remaining();
  frame.data = TRY(ReadBytesOf(reader, size));
  frame.fin = (type & 0x01) != 0;
  // The offset is below 2^62 and the data lies within one packet, so the sum can't wrap. An end
  // exactly at kMaxVarint is allowed.
  if (frame.offset + frame.data.size() > kMaxVarint) {
    return Violation(TransportCode::kFrameEncodingError, "stream data beyond the largest offset");
  }
  return frame;
}

}  // namespace

Result<Frame> ReadFrame(ByteReader& reader) {
  // Kept to measure how many bytes the type took.
  const ByteView start = reader.rest();
  const uint64_t type = FIELD(ReadVarint(reader));
  // The bytes 4001 decode to type 1, which needs one byte but used two, and so are refused. The
  // other fields may be longer than they need to be.
  if (VarintSize(type) != start.size() - reader.remaining()) {
    return Violation(TransportCode::kProtocolViolation, "frame type not in its shortest form");
  }
  switch (type) {
    // A whole run of zero bytes becomes one PaddingFrame, so padding a packet does not yield a
    // frame for each byte.
    case 0x00:
      while (!reader.empty() && reader.rest()[0] == 0) (void)reader.Skip(1);
      return PaddingFrame{};
    case 0x01:
      return PingFrame{};
    case 0x02:
    case 0x03:
      return TRY(ReadAck(reader, type == 0x03));
    case 0x04: {
      ResetStreamFrame frame;
      frame.stream_id = FIELD(ReadVarint(reader));
      frame.code = FIELD(ReadVarint(reader));
      frame.final_size = FIELD(ReadVarint(reader));
      return frame;
    }
    case 0x05: {
      StopSendingFrame frame;
      frame.stream_id = FIELD(ReadVarint(reader));
      frame.code = FIELD(ReadVarint(reader));
      return frame;
    }
    case 0x06: {
      CryptoFrame frame;
      frame.offset = FIELD(ReadVarint(reader));
      // The inner read takes the length first, and the bytes that follow are then checked against
      // what is left.
      frame.data = TRY(ReadBytesOf(reader, FIELD(ReadVarint(reader))));
      if (frame.offset + frame.data.size() > kMaxVarint) {
        return Violation(TransportCode::kFrameEncodingError,
                         "crypto data beyond the largest offset");
      }
      return frame;
    }
    case 0x07: {
      NewTokenFrame frame;
      frame.token = TRY(ReadBytesOf(reader, FIELD(ReadVarint(reader))));
      if (frame.token.empty()) return Violation(TransportCode::kFrameEncodingError, "empty token");
      return frame;
    }
    case 0x10:
      return MaxDataFrame{FIELD(ReadVarint(reader))};
    case 0x11: {
      MaxStreamDataFrame frame;
      frame.stream_id = FIELD(ReadVarint(reader));
      frame.maximum = FIELD(ReadVarint(reader));
      return frame;
    }
    // Four types share one layout and one limit. The even ones are for bidirectional streams, and
    // those below 0x16 raise the limit while the others report being blocked by it.
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x17: {
      const uint64_t maximum = FIELD(ReadVarint(reader));
      if (maximum > kMaxStreams) {
        return Violation(TransportCode::kFrameEncodingError, "stream count above 2^60");
      }
      const bool bidi = (type & 0x01) == 0;
      if (type < 0x16) return MaxStreamsFrame{bidi, maximum};
      return StreamsBlockedFrame{bidi, maximum};
    }
    case 0x14:
      return DataBlockedFrame{FIELD(ReadVarint(reader))};
    case 0x15: {
      StreamDataBlockedFrame frame;
      frame.stream_id = FIELD(ReadVarint(reader));
      frame.limit = FIELD(ReadVarint(reader));
      return frame;
    }
    case 0x18: {
      NewConnectionIdFrame frame;
      frame.sequence = FIELD(ReadVarint(reader));
      frame.retire_prior_to = FIELD(ReadVarint(reader));
      // This length is a single plain byte, not a varint.
      const uint8_t size = FIELD(reader.U8());
      if (size < 1 || size > 20) {
        return Violation(TransportCode::kFrameEncodingError, "connection id of a bad length");
      }
      frame.connection_id = TRY(ReadBytesOf(reader, size));
      CopyBytes(frame.reset_token, TRY(ReadBytesOf(reader, 16)));
      // Ids with a sequence below retire_prior_to are to be retired. Equality is allowed, as it
      // retires all the earlier ids and keeps this one.
      if (frame.retire_prior_to > frame.sequence) {
        return Violation(TransportCode::kFrameEncodingError, "retiring ids not yet issued");
      }
      return frame;
    }
    case 0x19:
      return RetireConnectionIdFrame{FIELD(ReadVarint(reader))};
    case 0x1a:
    case 0x1b: {
      std::array<uint8_t, 8> data;
      CopyBytes(data, TRY(ReadBytesOf(reader, 8)));
      if (type == 0x1a) return PathChallengeFrame{data};
      return PathResponseFrame{data};
    }
    case 0x1c:
    case 0x1d: {
      ConnectionCloseFrame frame;
      frame.application = type == 0x1d;
      frame.code = FIELD(ReadVarint(reader));
      // Only a transport close names the frame type that caused it. Reading one for an application
      // close would take the reason's length for it.
      if (!frame.application) frame.frame_type = FIELD(ReadVarint(reader));
      frame.reason = TRY(ReadBytesOf(reader, FIELD(ReadVarint(reader))));
      return frame;
    }
    case 0x1e:
      return HandshakeDoneFrame{};
    case 0x30:
      return DatagramFrame{TRY(ReadBytesOf(reader, reader.remaining()))};
    case 0x31:
      return DatagramFrame{TRY(ReadBytesOf(reader, FIELD(ReadVarint(reader))))};
    default:
      // The eight types from 0x08 to 0x0f are all STREAM frames that differ in their flag bits.
      // Any other type can't be skipped, since nothing tells where its frame ends.
      if (type >= 0x08 && type <= 0x0f) return ReadStream(reader, type);
      return Violation(TransportCode::kFrameEncodingError,
                       fmt::format("unknown frame type {:#x}", type));
  }
}

// Lists the exceptions, so a new kind of frame counts as ack-eliciting unless it is added here. If
// ACK frames were to elicit ACKs, two peers could go on acknowledging each other without end.
bool IsAckEliciting(const Frame& frame) {
  return !std::holds_alternative<PaddingFrame>(frame) && !std::holds_alternative<AckFrame>(frame) &&
         !std::holds_alternative<ConnectionCloseFrame>(frame);
}

// Lists what is allowed, so a new kind of frame is refused until it is added. A close counts only
// in its transport form, which is why it is looked at first.
bool AllowedBeforeHandshake(const Frame& frame) {
  if (const auto* close = std::get_if<ConnectionCloseFrame>(&frame)) return !close->application;
  return std::holds_alternative<PaddingFrame>(frame) || std::holds_alternative<PingFrame>(frame) ||
         std::holds_alternative<AckFrame>(frame) || std::holds_alternative<CryptoFrame>(frame);
}

// Needs at least one range, sorted from the highest down, with at least one missing number between
// neighbours. It writes type 0x02, without ECN counts.
void WriteAck(ByteWriter& writer, const std::vector<AckRange>& ranges, uint64_t ack_delay) {
  writer.U8(0x02);
  WriteVarint(writer, ranges.front().largest);
  WriteVarint(writer, ack_delay);
  // The first range is not counted, as its length always follows.
  WriteVarint(writer, ranges.size() - 1);
  WriteVarint(writer, ranges.front().largest - ranges.front().smallest);
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Undoes the sum in ReadAck: 90 - 60 - 2 = 28. Ranges that touch, such as 90..100 and 80..89,
    // would give -1 and wrap, so they have to be merged beforehand.
    WriteVarint(writer, ranges[i - 1].smallest - ranges[i].largest - 2);
    WriteVarint(writer, ranges[i].largest - ranges[i].smallest);
  }
}

void WriteCrypto(ByteWriter& writer, uint64_t offset, ByteView data) {
  writer.U8(0x06);
  WriteVarint(writer, offset);
  WriteVarint(writer, data.size());
  writer.Put(data);
}

void WriteStream(ByteWriter& writer, uint64_t stream_id, uint64_t offset, ByteView data, bool fin,
                 bool last) {
  WriteStreamHeader(writer, stream_id, offset, data.size(), fin, last);
  writer.Put(data);
}

// The caller must put exactly `length` bytes of data after this header, or the peer reads the next
// frame from the wrong place. With `last` the length is not written and the data runs to the end
// of the packet.
void WriteStreamHeader(ByteWriter& writer, uint64_t stream_id, uint64_t offset, size_t length,
                       bool fin, bool last) {
  // Data at a nonzero offset that has a length and ends the stream gives 0x08 + 0x04 + 0x02 + 0x01
  // = 0x0f. An offset of 0 is left out, as its absence means 0.
  writer.U8(0x08 | (offset != 0 ? 0x04 : 0) | (last ? 0 : 0x02) | (fin ? 0x01 : 0));
  WriteVarint(writer, stream_id);
  if (offset != 0) WriteVarint(writer, offset);
  if (!last) WriteVarint(writer, length);
}

// Counts the length field even though a last frame leaves it out, so for such a frame this is more
// than is used. Stream 12 at offset 0 with 64 bytes gives 1 + 1 + 0 + 2 = 4.
size_t StreamFrameOverhead(uint64_t stream_id, uint64_t offset, size_t length) {
  return 1 + VarintSize(stream_id) + (offset != 0 ? VarintSize(offset) : 0) + VarintSize(length);
}

void WriteResetStream(ByteWriter& writer, const ResetStreamFrame& frame) {
  writer.U8(0x04);
  WriteVarint(writer, frame.stream_id);
  WriteVarint(writer, frame.code);
  WriteVarint(writer, frame.final_size);
}

void WriteStopSending(ByteWriter& writer, const StopSendingFrame& frame) {
  writer.U8(0x05);
  WriteVarint(writer, frame.stream_id);
  WriteVarint(writer, frame.code);
}

// The flow-control frames: a type, then a few variable-length integers.
static void WriteLimitFrame(ByteWriter& writer, uint8_t type,
                            std::initializer_list<uint64_t> fields) {
  writer.U8(type);
  for (const uint64_t field : fields) WriteVarint(writer, field);
}

void WriteMaxData(ByteWriter& writer, uint64_t maximum) {
  WriteLimitFrame(writer, 0x10, {maximum});
}

void WriteMaxStreamData(ByteWriter& writer, uint64_t stream_id, uint64_t maximum) {
  WriteLimitFrame(writer, 0x11, {stream_id, maximum});
}

void WriteMaxStreams(ByteWriter& writer, bool bidi, uint64_t maximum) {
  WriteLimitFrame(writer, bidi ? 0x12 : 0x13, {maximum});
}

void WriteDataBlocked(ByteWriter& writer, uint64_t limit) {
  WriteLimitFrame(writer, 0x14, {limit});
}

void WriteStreamDataBlocked(ByteWriter& writer, uint64_t stream_id, uint64_t limit) {
  WriteLimitFrame(writer, 0x15, {stream_id, limit});
}

void WriteStreamsBlocked(ByteWriter& writer, bool bidi, uint64_t limit) {
  WriteLimitFrame(writer, bidi ? 0x16 : 0x17, {limit});
}

void WriteNewConnectionId(ByteWriter& writer, const NewConnectionIdFrame& frame) {
  writer.U8(0x18);
  WriteVarint(writer, frame.sequence);
  WriteVarint(writer, frame.retire_prior_to);
  // Writes the id after a one-byte length, as ReadFrame expects; that side takes only 1 to 20
  // bytes.
  writer.Prefixed(1, frame.connection_id);
  writer.Put(frame.reset_token);
}

void WriteRetireConnectionId(ByteWriter& writer, uint64_t sequence) {
  writer.U8(0x19);
  WriteVarint(writer, sequence);
}

void WritePathChallenge(ByteWriter& writer, const std::array<uint8_t, 8>& data) {
  writer.U8(0x1a).Put(data);
}

void WritePathResponse(ByteWriter& writer, const std::array<uint8_t, 8>& data) {
  writer.U8(0x1b).Put(data);
}

void WriteConnectionClose(ByteWriter& writer, const ConnectionCloseFrame& frame) {
  writer.U8(frame.application ? 0x1d : 0x1c);
  WriteVarint(writer, frame.code);
  if (!frame.application) WriteVarint(writer, frame.frame_type);
  WriteVarint(writer, frame.reason.size());
  writer.Put(frame.reason);
}

void WriteHandshakeDone(ByteWriter& writer) { writer.U8(0x1e); }

// The token must not be empty, since ReadFrame refuses such a frame.
void WriteNewToken(ByteWriter& writer, ByteView token) {
  writer.U8(0x07);
  WriteVarint(writer, token.size());
  writer.Put(token);
}

void WriteDatagram(ByteWriter& writer, ByteView data, bool last) {
  WriteDatagramHeader(writer, data.size(), last);
  writer.Put(data);
}

// As with a stream header, the caller adds the payload itself, and type 0x30 is only for the final
// frame of a packet.
void WriteDatagramHeader(ByteWriter& writer, size_t length, bool last) {
  writer.U8(last ? 0x30 : 0x31);
  if (!last) WriteVarint(writer, length);
}

void WritePing(ByteWriter& writer) { writer.U8(0x01); }

}  // namespace kestrune::quic
