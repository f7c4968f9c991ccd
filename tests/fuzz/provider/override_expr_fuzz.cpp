// Override expressions come with downloaded profiles. What parses is also run, twice over, as a
// provider runs the list of them on each proxy, which reports a failure with the expression's text.
// The same bytes, read as a provider's whole override, run its plain keys, the rules that rename
// each proxy by a pattern of the backtracking kind, the name's prefix and suffix and the
// expressions.
#include "base/codec.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/provider/override/override.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  static const Value original =
      ParseYaml("{name: HK é, port: 443, udp: true, l: [1, 2.5, x, null], m: {a: {b: []}}}")
          .value();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto expression = provider::OverrideExpr::Parse(text)) {
    provider::OverrideSchema schema;
    schema.override_expr = {*expression, *expression};
    Value proxy = original;
    if (schema.Apply(proxy) && !proxy.IsMap()) std::abort();
  }
  const Result<Value> override = ParseYaml(text);
  if (!override || !override->IsMap()) return 0;
  if (const auto schema = DecodeAs<provider::OverrideSchema>(*override, kProviderDecoder)) {
    Value proxy = original;
    // Only an expression may make the name something other than a text.
    const bool named = schema->override_expr.empty();
    if (schema->Apply(proxy) && (!proxy.IsMap() || (named && !proxy["name"].IsString()))) {
      std::abort();
    }
  }
  return 0;
}
