// The frames of the pipe between the app and the core: a 32-bit little-endian length, then that
// many bytes of JSON.
#pragma once

#include <string>

#include "core/runtime/stream.h"

namespace kestrune::link {

inline constexpr size_t kMaxFrameSize = 64 << 20;

// An end of the stream before the length or before the payload is kErrEof.
Result<std::string> ReadFrame(Stream& stream);
// Of a payload that is too long nothing is written, and the failure is kErrMessageTooLong.
Status WriteFrame(Stream& stream, std::string_view payload);

}  // namespace kestrune::link
