// Capsules and HTTP/3 frames as a peer sends them, in pieces of the first byte's size.
#include "core/wire/http3/capsule.h"
#include "core/wire/http3/frames.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = std::max<size_t>(1, data[0]);
  ByteView input(data + 1, size - 1);
  http3::CapsuleParser parser;
  while (!input.empty()) {
    const size_t count = std::min(piece, input.size());
    if (!parser.Feed(input.first(count))) return 0;
    while (auto capsule = parser.Next()) {
      if (capsule->type == http3::kDatagramCapsule) (void)http3::DecodeDatagram(capsule->value);
      if (capsule->type == http3::kSettings) (void)http3::Settings::Decode(capsule->value);
    }
    input = input.subspan(count);
  }
  (void)parser.Finish();
  return 0;
}
