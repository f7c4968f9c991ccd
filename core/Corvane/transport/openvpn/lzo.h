// The framing byte that the comp-lzo setting puts before every data payload. We never compress,
// and take apart what the server compressed with LZO1X.
#pragma once

#include "core/runtime/buffer.h"

namespace kestrune::openvpn {

inline constexpr uint8_t kLzoCompressed = 0x66;
inline constexpr uint8_t kNotCompressed = 0xfa;
// What a decompressed packet may grow to: the largest IP packet.
inline constexpr size_t kMaxLzoOutput = 65535;

// The payload behind its framing byte.
Buffer Lzo1xCompressSafe(ByteView payload);
// The payload without its framing byte, decompressed where the byte says so.
Result<Buffer> Lzo1xDecompressSafe(Buffer payload);

}  // namespace kestrune::openvpn
