// What an mKCP peer can send: datagrams under the keyless checksum, and the segments inside one,
// each of which must encode back to the bytes it was read from.
#include <cstdlib>

#include "core/Corvane/transport/mkcp/auth.h"
#include "core/Corvane/transport/mkcp/segment.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

void Segments(ByteView bytes) {
  while (true) {
    const ByteView before = bytes;
    const std::optional<mkcp::Segment> segment = mkcp::ReadSegment(bytes);
    if (!segment) return;
    const ByteView taken = before.first(before.size() - bytes.size());
    Bytes again(mkcp::ByteSize(*segment));
    mkcp::Serialize(*segment, again);
    if (!std::ranges::equal(again, taken)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  if (in.choice & 1) {
    Segments(in.bytes);
    return 0;
  }
  Result<mkcp::Authenticator> checksum = mkcp::Authenticator::New(mkcp::Config{});
  Bytes datagram(in.bytes.begin(), in.bytes.end());
  if (const Result<MutableBytes> plain = checksum->Open(datagram)) Segments(*plain);
  return 0;
}

}  // namespace kestrune::test
