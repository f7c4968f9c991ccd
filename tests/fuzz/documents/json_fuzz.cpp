#include <cstdlib>

#include "base/bytes.h"
#include "base/json.h"

// Whatever parses can be written, and what was written parses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const Result<Value> value = ParseJson(AsText({data, size}));
  if (value && !ParseJson(ToJson(*value))) std::abort();
  return 0;
}
