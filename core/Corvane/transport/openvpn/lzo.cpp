/*
 * Puts the framing byte before outgoing payloads and takes it off incoming ones, unpacking those
 * that it marks as compressed.
 */
#include "core/Corvane/transport/openvpn/lzo.h"

#include <lzo/lzo1x.h>

namespace kestrune::openvpn {

Buffer Lzo1xCompressSafe(ByteView payload) {
  Buffer out(payload.size() + 1);
  out.data()[0] = kNotCompressed;
  CopyBytes(out.span().subspan(1), payload);
  return out;
}

Result<Buffer> Lzo1xDecompressSafe(Buffer payload) {
  if (payload.empty()) return Fail("lzo decompression failed");
  const uint8_t kind = payload.data()[0];
  if (kind == kNotCompressed) {
    payload.Advance(1);
    return payload;
  }
  if (kind != kLzoCompressed) return Fail("lzo decompression failed");
  if (payload.size() == 1) return Buffer();
  // Runs once, however many packets or threads come through, and a failure is remembered too.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) return Fail("lzo decompression failed");
  Buffer out(kMaxLzoOutput);
  // Goes in as the room in out and comes back as the length written; output that would not fit is
  // an error.
  lzo_uint size = out.size();
  const int status =
      lzo1x_decompress_safe(payload.data() + 1, payload.size() - 1, out.data(), &size, nullptr);
  if (status != LZO_E_OK) return Fail("lzo decompression failed");
  out.Truncate(size);
  return out;
}

}  // namespace kestrune::openvpn
