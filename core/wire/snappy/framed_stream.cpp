#include "core/wire/snappy/framed_stream.h"

#include <snappy-c.h>

namespace kestrune::snappy {
namespace {

constexpr uint8_t kCompressed = 0x00;
constexpr uint8_t kUncompressed = 0x01;
constexpr uint8_t kPadding = 0xfe;
constexpr uint8_t kIdentifier = 0xff;
constexpr std::string_view kMagic = "sNaPpY";
constexpr size_t kHeaderSize = 4;
constexpr size_t kCrcSize = 4;
constexpr size_t kMaxChunkData = 65536;

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82f63b78u : 0);
      entries[i] = crc;
    }
    return entries;
  }();
  return table;
}

size_t MaxChunkBody() { return kCrcSize + snappy_max_compressed_length(kMaxChunkData); }

void AppendChunk(Buffer& frames, uint8_t type, uint32_t crc, ByteView body) {
  MutableBytes header = frames.Extend(kHeaderSize + kCrcSize);
  header[0] = type;
  const uint32_t length = uint32_t(kCrcSize + body.size());
  header[1] = uint8_t(length);
  header[2] = uint8_t(length >> 8);
  header[3] = uint8_t(length >> 16);
  StoreLittleEndian<uint32_t>(header.subspan(kHeaderSize), crc);
  frames.Append(body);
}

// A chunk is sent as it is when compression would save less than an eighth.
void AppendData(Buffer& frames, ByteView data) {
  const uint32_t crc = MaskedCrc(data);
  Buffer compressed(snappy_max_compressed_length(data.size()));
  size_t size = compressed.size();
  snappy_compress(reinterpret_cast<const char*>(data.data()), data.size(),
                  reinterpret_cast<char*>(compressed.data()), &size);
  if (size >= data.size() - data.size() / 8) {
    AppendChunk(frames, kUncompressed, crc, data);
  } else {
    AppendChunk(frames, kCompressed, crc, compressed.view().first(size));
  }
}

}  // namespace

uint32_t MaskedCrc(ByteView bytes) {
  const auto& table = CrcTable();
  uint32_t crc = 0xffffffffu;
  for (const uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xff] ^ (crc >> 8);
  crc = ~crc;
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

FramedStream::FramedStream(StreamPtr inner)
    : StreamLayer(std::move(inner)), reader_(NewBufferedConn(inner_)) {
  reader_->SetReadAhead(64 << 10);
}

Status FramedStream::ReadChunk() {
  while (true) {
    const ByteView header = TRY(reader_->Peek(kHeaderSize));
    const uint8_t type = header[0];
    const size_t length = header[1] | size_t(header[2]) << 8 | size_t(header[3]) << 16;
    if (!identified_ && type != kIdentifier) return Fail("snappy: the stream has no identifier");
    if (type >= 0x02 && type <= 0x7f) return Fail("snappy: unsupported chunk type {}", type);
    if (length > MaxChunkBody()) return Fail("snappy: a chunk of {} bytes is too large", length);
    const MutableBytes chunk = TRY(reader_->Peek(kHeaderSize + length));
    const ByteView body = chunk.subspan(kHeaderSize);
    if (type == kIdentifier) {
      if (AsText(body) != kMagic) return Fail("snappy: a wrong stream identifier");
      identified_ = true;
      reader_->Discard(chunk.size());
      continue;
    }
    if (type >= 0x80) {  // skippable, padding among them
      static_assert(kPadding >= 0x80);
      reader_->Discard(chunk.size());
      continue;
    }
    if (body.size() < kCrcSize) return Fail("snappy: a chunk without its checksum");
    const uint32_t crc = LoadLittleEndian<uint32_t>(body);
    const ByteView data = body.subspan(kCrcSize);
    Buffer decoded;
    if (type == kUncompressed) {
      if (data.size() > kMaxChunkData)
        return Fail("snappy: a chunk of {} bytes is too large", data.size());
      decoded = Buffer::CopyOf(data);
    } else {
      size_t size = 0;
      if (snappy_uncompressed_length(reinterpret_cast<const char*>(data.data()), data.size(),
                                     &size) != SNAPPY_OK ||
          size > kMaxChunkData) {
        return Fail("snappy: a corrupt chunk");
      }
      decoded = Buffer(size);
      size_t written = size;
      if (snappy_uncompress(reinterpret_cast<const char*>(data.data()), data.size(),
                            reinterpret_cast<char*>(decoded.data()), &written) != SNAPPY_OK ||
          written != size) {
        return Fail("snappy: a corrupt chunk");
      }
    }
    if (MaskedCrc(decoded) != crc) return Fail("snappy: a chunk's checksum is wrong");
    reader_->Discard(chunk.size());
    if (decoded.empty()) continue;
    output_ = std::move(decoded);
    return {};
  }
}

Result<size_t> FramedStream::Read(MutableBytes buffer) {
  if (output_.empty()) TRY(ReadChunk());
  return output_.MoveTo(buffer);
}

Status FramedStream::WaitReadable() { return output_.empty() ? reader_->WaitReadable() : Status(); }

Status FramedStream::Write(ByteView bytes) {
  const ByteView parts[] = {bytes};
  return WriteParts(parts);
}

Status FramedStream::WriteParts(std::span<const ByteView> parts) {
  Buffer frames;
  if (!std::exchange(wrote_identifier_, true)) {
    const uint8_t identifier[] = {kIdentifier, 0x06, 0x00, 0x00};
    frames.Append(identifier);
    frames.Append(AsBytes(kMagic));
  }
  Buffer joined;
  for (ByteView part : parts) {
    while (!part.empty()) {
      // Each chunk holds at most 64 KiB, and parts are gathered up to that.
      const size_t take = std::min(part.size(), kMaxChunkData - joined.size());
      joined.Append(part.first(take));
      part = part.subspan(take);
      if (joined.size() < kMaxChunkData) continue;
      AppendData(frames, joined);
      joined = {};
    }
  }
  if (!joined.empty()) AppendData(frames, joined);
  if (frames.empty()) return {};
  return inner_->Write(frames);
}

}  // namespace kestrune::snappy
