#include "core/wire/http3/frames.h"

#include <algorithm>

#include "core/wire/http3/errors.h"
#include "core/wire/quic/varint.h"

namespace kestrune::http3 {

namespace {

// A varint cut short is nothing yet; one that is whole is its value.
std::optional<uint64_t> TryVarint(ByteReader& reader) {
  if (reader.empty()) return std::nullopt;
  const size_t size = size_t{1} << (reader.rest()[0] >> 6);
  if (reader.remaining() < size) return std::nullopt;
  return quic::ReadVarint(reader).value();
}

constexpr uint64_t kMaxQuarterStreamId = (uint64_t{1} << 60) - 1;

}  // namespace

Result<std::optional<FrameHeader>> ParseFrameHeader(ByteReader& reader) {
  ByteReader attempt = reader;
  const auto type = TryVarint(attempt);
  if (!type) return std::optional<FrameHeader>();
  const auto length = TryVarint(attempt);
  if (!length) return std::optional<FrameHeader>();
  reader = attempt;
  return std::optional<FrameHeader>(FrameHeader{*type, *length});
}

void WriteFrameHeader(Bytes& out, uint64_t type, uint64_t length) {
  ByteWriter writer;
  quic::WriteVarint(writer, type);
  quic::WriteVarint(writer, length);
  Append(out, writer.view());
}

Bytes Frame(uint64_t type, ByteView payload) {
  Bytes out;
  WriteFrameHeader(out, type, payload.size());
  Append(out, payload);
  return out;
}

Result<size_t> FrameReader::Fill() {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  uint8_t chunk[16];
  auto read = stream_.Read(chunk);
  if (!read) return Fail(read.error());
  buffer_.insert(buffer_.end(), chunk, chunk + *read);
  return *read;
}

Result<std::optional<uint64_t>> FrameReader::ReadVarint() {
  while (true) {
    ByteReader reader(ByteView(buffer_).subspan(start_));
    if (auto value = TryVarint(reader)) {
      start_ = buffer_.size() - reader.remaining();
      return value;
    }
    auto filled = Fill();
    if (!filled) {
      if (filled.error().Is(kErrEof) && start_ == buffer_.size()) return std::optional<uint64_t>();
      if (filled.error().Is(kErrEof)) return Fail(kErrFrame);
      return Fail(filled.error());
    }
  }
}

Result<std::optional<uint64_t>> FrameReader::PeekVarint() {
  const size_t start = start_;
  auto value = ReadVarint();
  start_ = start;
  return value;
}

Result<std::optional<FrameHeader>> FrameReader::Next() {
  while (payload_left_ > 0) TRY(SkipPayload());
  while (true) {
    ByteReader reader(ByteView(buffer_).subspan(start_));
    if (auto header = TRY(ParseFrameHeader(reader))) {
      start_ = buffer_.size() - reader.remaining();
      payload_left_ = header->length;
      return header;
    }
    auto filled = Fill();
    if (!filled) {
      if (filled.error().Is(kErrEof) && start_ == buffer_.size()) {
        return std::optional<FrameHeader>();
      }
      if (filled.error().Is(kErrEof)) return Fail(kErrFrame);
      return Fail(filled.error());
    }
  }
}

Result<size_t> FrameReader::ReadPayload(MutableBytes buffer) {
  if (payload_left_ == 0 || buffer.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(payload_left_, buffer.size()));
  if (start_ < buffer_.size()) {
    const size_t count = CopyBytes(buffer.first(want), ByteView(buffer_).subspan(start_));
    start_ += count;
    payload_left_ -= count;
    return count;
  }
  auto read = stream_.Read(buffer.first(want));
  if (!read) return read.error().Is(kErrEof) ? Fail(kErrFrame) : Fail(read.error());
  payload_left_ -= *read;
  return *read;
}

Result<Bytes> FrameReader::ReadWholePayload() {
  if (payload_left_ > kMaxFramePayload) return Fail(kErrExcessiveLoad);
  Bytes payload(static_cast<size_t>(payload_left_));
  size_t done = 0;
  while (done < payload.size()) done += TRY(ReadPayload(MutableBytes(payload).subspan(done)));
  return payload;
}

Status FrameReader::SkipPayload() {
  uint8_t scratch[4096];
  while (payload_left_ > 0) TRY(ReadPayload(scratch));
  return {};
}

Bytes Settings::Encode() const {
  ByteWriter writer;
  auto put = [&](uint64_t id, uint64_t value) {
    quic::WriteVarint(writer, id);
    quic::WriteVarint(writer, value);
  };
  if (qpack_max_table_capacity != 0) put(0x01, qpack_max_table_capacity);
  if (max_field_section_size != kUnlimited) put(0x06, max_field_section_size);
  if (qpack_blocked_streams != 0) put(0x07, qpack_blocked_streams);
  if (enable_connect_protocol) put(0x08, 1);
  if (h3_datagram) put(0x33, 1);
  for (const auto& [id, value] : extra) put(id, value);
  return writer.Take();
}

Result<Settings> Settings::Decode(ByteView payload) {
  Settings settings;
  ByteReader reader(payload);
  std::vector<uint64_t> seen;
  while (!reader.empty()) {
    auto id = quic::ReadVarint(reader);
    auto value = id ? quic::ReadVarint(reader) : id;
    if (!id || !value) return Fail(kErrFrame);
    if (std::find(seen.begin(), seen.end(), *id) != seen.end()) {
      return Fail(
          Error(kErrSettings, fmt::format("{}: {:#x} given twice", kErrSettings.text, *id)));
    }
    if (seen.size() > 1024) return Fail(kErrExcessiveLoad);
    seen.push_back(*id);
    switch (*id) {
      case 0x00:
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
        return Fail(
            Error(kErrSettings, fmt::format("{}: reserved setting {:#x}", kErrSettings.text, *id)));
      case 0x01:
        settings.qpack_max_table_capacity = *value;
        break;
      case 0x06:
        settings.max_field_section_size = *value;
        break;
      case 0x07:
        settings.qpack_blocked_streams = *value;
        break;
      case 0x08:
      case 0x33:
        if (*value > 1) return Fail(kErrSettings);
        (*id == 0x08 ? settings.enable_connect_protocol : settings.h3_datagram) = *value == 1;
        break;
      default:
        if (!IsGrease(*id)) settings.extra.emplace_back(*id, *value);
    }
  }
  return settings;
}

Bytes EncodeDatagram(uint64_t stream_id, ByteView payload) {
  ByteWriter writer;
  quic::WriteVarint(writer, stream_id / 4);
  writer.Put(payload);
  return writer.Take();
}

Result<Datagram> DecodeDatagram(ByteView bytes) {
  ByteReader reader(bytes);
  auto quarter = quic::ReadVarint(reader);
  if (!quarter || *quarter > kMaxQuarterStreamId) return Fail(kErrDatagram);
  return Datagram{*quarter * 4, reader.rest()};
}

}  // namespace kestrune::http3
