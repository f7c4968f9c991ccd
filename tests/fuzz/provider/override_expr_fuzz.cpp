// Override expressions come with downloaded profiles. What parses is also run.
#include "base/yaml.h"
#include "core/Corvane/adapter/provider/override/override.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  static const Value original =
      ParseYaml("{name: HK é, port: 443, udp: true, l: [1, 2.5, x, null], m: {a: {b: []}}}")
          .value();
  if (const auto expression =
          provider::OverrideExpr::Parse({reinterpret_cast<const char*>(data), size})) {
    Value proxy = original;
    if (expression->Apply(proxy) && !proxy.IsMap()) std::abort();
  }
  return 0;
}
