// Override expressions come with downloaded profiles. What parses is also run, twice over, as a
// provider runs the list of them on each proxy, which reports a failure with the expression's text.
#include "base/yaml.h"
#include "core/Corvane/adapter/provider/override/override.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  static const Value original =
      ParseYaml("{name: HK é, port: 443, udp: true, l: [1, 2.5, x, null], m: {a: {b: []}}}")
          .value();
  if (const auto expression =
          provider::OverrideExpr::Parse({reinterpret_cast<const char*>(data), size})) {
    provider::OverrideSchema schema;
    schema.override_expr = {*expression, *expression};
    Value proxy = original;
    if (schema.Apply(proxy) && !proxy.IsMap()) std::abort();
  }
  return 0;
}
