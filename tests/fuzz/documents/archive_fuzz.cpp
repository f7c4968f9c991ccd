/*
 * Walks arbitrary bytes as an archive, entry by entry.
 */
#include "base/bytes.h"
#include "core/wire/archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  (void)archive::ForEachEntry(AsText({data, size}), 1 << 20, [](archive::Entry&) { return true; });
  // Input that is refused counts as a normal run too.
  return 0;
}
