#include <cstdlib>

#include "base/bytes.h"
#include "base/yaml.h"

// Whatever parses is written so that it reads back the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const Result<Value> value = ParseYaml(AsText({data, size}));
  if (!value) return 0;
  const std::string written = ToYaml(*value);
  const Result<Value> again = ParseYaml(written);
  if (!again || ToYaml(*again) != written) std::abort();
  return 0;
}
