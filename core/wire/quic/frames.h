// The frames that QUIC packets carry, read from a packet's plaintext and written into one. A frame
// that is read points into the plaintext, which must outlive it.
#pragma once

#include <array>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::quic {

// An ACK frame keeps at most this many ranges; further ones are read and forgotten, which only
// delays what they acknowledge.
inline constexpr size_t kMaxAckRanges = 256;

struct PaddingFrame {};
struct PingFrame {};
struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
};
struct AckFrame {
  uint64_t ack_delay = 0;  // as sent, before the exponent
  // From the highest down; never empty. Nearly all ACKs have a range or two, which take no
  // allocation.
  boost::container::small_vector<AckRange, 4> ranges;
  bool ecn = false;
  std::array<uint64_t, 3> ecn_counts{};
  uint64_t largest() const { return ranges.front().largest; }
};
struct ResetStreamFrame {
  uint64_t stream_id = 0;
  uint64_t code = 0;
  uint64_t final_size = 0;
};
struct StopSendingFrame {
  uint64_t stream_id = 0;
  uint64_t code = 0;
};
struct CryptoFrame {
  uint64_t offset = 0;
  ByteView data;
};
struct NewTokenFrame {
  ByteView token;
};
struct StreamFrame {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  ByteView data;
  bool fin = false;
};
struct MaxDataFrame {
  uint64_t maximum = 0;
};
struct MaxStreamDataFrame {
  uint64_t stream_id = 0;
  uint64_t maximum = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  uint64_t maximum = 0;
};
struct DataBlockedFrame {
  uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  uint64_t stream_id = 0;
  uint64_t limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  uint64_t limit = 0;
};
struct NewConnectionIdFrame {
  uint64_t sequence = 0;
  uint64_t retire_prior_to = 0;
  ByteView connection_id;
  std::array<uint8_t, 16> reset_token{};
};
struct RetireConnectionIdFrame {
  uint64_t sequence = 0;
};
struct PathChallengeFrame {
  std::array<uint8_t, 8> data{};
};
struct PathResponseFrame {
  std::array<uint8_t, 8> data{};
};
struct ConnectionCloseFrame {
  bool application = false;
  uint64_t code = 0;
  uint64_t frame_type = 0;
  ByteView reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  ByteView data;
};

using Frame =
    std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                 NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                 DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame,
                 NewConnectionIdFrame, RetireConnectionIdFrame, PathChallengeFrame,
                 PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// One frame, with its type. A run of padding is one frame. Fails with a frame encoding error.
Result<Frame> ReadFrame(ByteReader& reader);

// Whether a frame asks to be acknowledged.
bool IsAckEliciting(const Frame& frame);

// The frame types that may go in Initial and Handshake packets.
bool AllowedBeforeHandshake(const Frame& frame);

void WriteAck(ByteWriter& writer, const std::vector<AckRange>& ranges, uint64_t ack_delay);
void WriteCrypto(ByteWriter& writer, uint64_t offset, ByteView data);
// Without the length when `last`, so that the data runs to the end of the packet.
void WriteStream(ByteWriter& writer, uint64_t stream_id, uint64_t offset, ByteView data, bool fin,
                 bool last);
// The header alone of a stream frame of `length` bytes, for a caller that puts the data behind it.
void WriteStreamHeader(ByteWriter& writer, uint64_t stream_id, uint64_t offset, size_t length,
                       bool fin, bool last);
// The room that a stream frame's header takes at most, for these numbers.
size_t StreamFrameOverhead(uint64_t stream_id, uint64_t offset, size_t length);
void WriteResetStream(ByteWriter& writer, const ResetStreamFrame& frame);
void WriteStopSending(ByteWriter& writer, const StopSendingFrame& frame);
void WriteMaxData(ByteWriter& writer, uint64_t maximum);
void WriteMaxStreamData(ByteWriter& writer, uint64_t stream_id, uint64_t maximum);
void WriteMaxStreams(ByteWriter& writer, bool bidi, uint64_t maximum);
void WriteDataBlocked(ByteWriter& writer, uint64_t limit);
void WriteStreamDataBlocked(ByteWriter& writer, uint64_t stream_id, uint64_t limit);
void WriteStreamsBlocked(ByteWriter& writer, bool bidi, uint64_t limit);
void WriteNewConnectionId(ByteWriter& writer, const NewConnectionIdFrame& frame);
void WriteRetireConnectionId(ByteWriter& writer, uint64_t sequence);
void WritePathChallenge(ByteWriter& writer, const std::array<uint8_t, 8>& data);
void WritePathResponse(ByteWriter& writer, const std::array<uint8_t, 8>& data);
void WriteConnectionClose(ByteWriter& writer, const ConnectionCloseFrame& frame);
void WriteHandshakeDone(ByteWriter& writer);
void WriteNewToken(ByteWriter& writer, ByteView token);
void WriteDatagram(ByteWriter& writer, ByteView data, bool last);
void WriteDatagramHeader(ByteWriter& writer, size_t length, bool last);
void WritePing(ByteWriter& writer);

}  // namespace kestrune::quic
