/*
 * Reads and writes length-prefixed messages; one that is too long is refused before its body is
 * read or anything is written.
 */
#include "core/wire/dns/framing.h"

namespace kestrune::dns {

Result<Bytes> ReadFramed(Stream& stream, size_t limit) {
  const size_t size = TRY(ReadU16(stream));
  if (size > limit) return Fail(kErrMessageTooLong);
  return ReadBytes(stream, size);
}

Status WriteFramed(Stream& stream, ByteView message) {
  if (message.size() > 0xffff) return Fail(kErrMessageTooLong);
  return stream.Write(ByteWriter().Prefixed(2, message).view());
}

}  // namespace kestrune::dns
