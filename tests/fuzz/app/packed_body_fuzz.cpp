// The body of an answer in the content coding that a server chose, gzip or deflate: a subscription
// provider's, or any server's that a download reaches. The first byte picks the coding, the size of
// the pieces that the body arrives in and how much it may unpack to; the rest is the body.
#include "app/core_link/packed_body.h"

using namespace kestrune::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const QByteArrayView input(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
  const auto packed = PackedBody::forCoding(choice & 1 ? "deflate" : "gzip");
  const qsizetype piece = qsizetype(1) << (choice >> 1 & 7) * 2;  // 1 byte to 16 KiB
  const qint64 limit = choice & 0x80 ? 64 << 10 : 1 << 10;
  QByteArray body;
  for (qsizetype at = 0; at < input.size(); at += piece) {
    if (!packed->unpack(input.sliced(at, std::min(piece, input.size() - at)), body, limit)) break;
  }
  if (body.size() > limit) std::abort();
  (void)packed->whole();
  return 0;
}
