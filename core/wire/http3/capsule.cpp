#include "core/wire/http3/capsule.h"

#include "core/wire/http3/errors.h"
#include "core/wire/http3/frames.h"
#include "core/wire/quic/varint.h"

namespace kestrune::http3 {

void WriteCapsule(ByteWriter& writer, uint64_t type, ByteView value) {
  quic::WriteVarint(writer, type);
  quic::WriteVarint(writer, value.size());
  writer.Put(value);
}

Bytes EncodeCapsule(uint64_t type, ByteView value) {
  ByteWriter writer;
  WriteCapsule(writer, type, value);
  return writer.Take();
}

Status CapsuleParser::Feed(ByteView data) {
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  Append(buffer_, data);
  return Parse();
}

Status CapsuleParser::Parse() {
  if (ready_) return {};
  ByteReader reader(ByteView(buffer_).subspan(start_));
  // A capsule's head has the shape of a frame's: a type and a length.
  const auto header = TRY(ParseFrameHeader(reader));
  if (!header) return {};
  if (header->length > max_length_) return Fail(kErrMessage);
  if (reader.remaining() < header->length) return {};
  const ByteView value = reader.Take(static_cast<size_t>(header->length)).value();
  ready_ = Capsule{header->type, ToBytes(value)};
  start_ = buffer_.size() - reader.remaining();
  return {};
}

std::optional<Capsule> CapsuleParser::Next() {
  std::optional<Capsule> capsule = std::move(ready_);
  ready_.reset();
  if (capsule) (void)Parse();  // an error shows at the next Feed, which parses again
  return capsule;
}

Status CapsuleParser::Finish() const {
  if (start_ < buffer_.size()) return Fail(kErrMessage);
  return {};
}

}  // namespace kestrune::http3
