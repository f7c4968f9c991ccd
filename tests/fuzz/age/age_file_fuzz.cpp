// A provider's list may be an age file, and its configuration holds the identities.
#include "core/wire/age/decrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  static const auto identities = age::ParseIdentities(
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX\n"
      "AGE-SECRET-KEY-PQ-1XX76JRALNLXDMEW0CRK45QMCCH4X06SE84UN3VPM33W6HWDX0H3SK3ZQFR");
  const ByteView input(data, size);
  (void)age::ParseIdentities(AsText(input));
  (void)age::Decrypt(age::Unarmor(AsText(input)).value_or(ToBytes(input)), identities.value());
  return 0;
}
