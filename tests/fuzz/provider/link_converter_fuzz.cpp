// A subscription service decides what a provider's list of links holds.
#include <set>

#include "core/Corvane/common/convert/converter.h"
#include "core/Corvane/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  log::SetLevel(log::LogLevel::kSilent);
  const ValueList proxies =
      convert::ConvertsV2Ray({reinterpret_cast<const char*>(data), size}).value_or(ValueList());
  std::set<std::string> names;
  for (const Value& proxy : proxies) {
    if (!names.insert(proxy["name"].AsString()).second) std::abort();
  }
  return 0;
}
