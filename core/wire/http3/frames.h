// HTTP/3 frames, SETTINGS and the datagrams of requests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/runtime/stream.h"

namespace kestrune::http3 {

enum FrameType : uint64_t {
  kData = 0x00,
  kHeaders = 0x01,
  kCancelPush = 0x03,
  kSettings = 0x04,
  kPushPromise = 0x05,
  kGoaway = 0x07,
  kMaxPushId = 0x0d,
};

enum StreamType : uint64_t {
  kControlStream = 0x00,
  kPushStream = 0x01,
  kEncoderStream = 0x02,
  kDecoderStream = 0x03,
};

// Frames other than DATA are read whole; none may be longer than this.
inline constexpr uint64_t kMaxFramePayload = 256 << 10;

struct FrameHeader {
  uint64_t type = 0;
  uint64_t length = 0;
};

// One frame's type and length, cut anywhere in `bytes`: nothing when they are not all there yet.
Result<std::optional<FrameHeader>> ParseFrameHeader(ByteReader& reader);
void WriteFrameHeader(Bytes& out, uint64_t type, uint64_t length);
Bytes Frame(uint64_t type, ByteView payload);

// Reads frames from a stream, one header at a time; the payload is the caller's to read.
class FrameReader {
 public:
  explicit FrameReader(Stream& stream) : stream_(stream) {}

  // The next frame's header; nothing at a clean end of the stream between frames. An end inside a
  // header is kErrFrame.
  Result<std::optional<FrameHeader>> Next();
  // Up to `buffer.size()` bytes of the current payload, at least one; an end inside it is
  // kErrFrame.
  Result<size_t> ReadPayload(MutableBytes buffer);
  // The rest of the current payload, which must be at most kMaxFramePayload long.
  Result<Bytes> ReadWholePayload();
  Status SkipPayload();
  uint64_t payload_left() const { return payload_left_; }
  // A varint before the first frame, such as a unidirectional stream's type.
  Result<std::optional<uint64_t>> ReadVarint();
  // The same without consuming it: the next frame's type, for one who may take the stream over.
  Result<std::optional<uint64_t>> PeekVarint();
  // What has been read from the stream and not yet consumed.
  ByteView Buffered() const { return ByteView(buffer_).subspan(start_); }

 private:
  Result<size_t> Fill();

  Stream& stream_;
  Bytes buffer_;
  size_t start_ = 0;
  uint64_t payload_left_ = 0;
};

struct Settings {
  static constexpr uint64_t kUnlimited = ~uint64_t{0};

  uint64_t qpack_max_table_capacity = 0;
  uint64_t max_field_section_size = kUnlimited;
  uint64_t qpack_blocked_streams = 0;
  bool enable_connect_protocol = false;
  bool h3_datagram = false;
  // Any others, in the order given: for extensions of the caller's.
  std::vector<std::pair<uint64_t, uint64_t>> extra;

  Bytes Encode() const;
  // Reserved identifiers, duplicates and values out of range fail with kErrSettings.
  static Result<Settings> Decode(ByteView payload);
};

// A request's datagram: its stream's quarter id, then the payload.
Bytes EncodeDatagram(uint64_t stream_id, ByteView payload);
struct Datagram {
  uint64_t stream_id = 0;
  ByteView payload;
};
// A quarter id beyond 2^60 - 1, or too few bytes for it, fails with kErrDatagram.
Result<Datagram> DecodeDatagram(ByteView bytes);

}  // namespace kestrune::http3
