#include "core/link/frame.h"

namespace kestrune::link {
namespace {

Failure TooLong() {
  return Fail(Error(kErrMessageTooLong, fmt::format("IPC frame exceeds {} bytes", kMaxFrameSize)));
}

}  // namespace

Result<std::string> ReadFrame(Stream& stream) {
  const auto header = TRY(ReadArray<4>(stream));
  const size_t size = LoadLittleEndian<uint32_t>(header);
  if (size > kMaxFrameSize) return TooLong();
  std::string payload(size, '\0');
  TRY(ReadFull(stream, {reinterpret_cast<uint8_t*>(payload.data()), size}));
  return payload;
}

Status WriteFrame(Stream& stream, std::string_view payload) {
  if (payload.size() > kMaxFrameSize) return TooLong();
  std::array<uint8_t, 4> header;
  StoreLittleEndian<uint32_t>(header, static_cast<uint32_t>(payload.size()));
  return WriteParts(stream, {header, AsBytes(payload)});
}

}  // namespace kestrune::link
