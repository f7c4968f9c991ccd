/*
 * Turns the provider enums into text for display and reads behaviours and formats from text. The
 * two directions use different words: kYaml is shown as "YamlRule" but read from "yaml", so shown
 * text can't be parsed back.
 */
#include "core/Corvane/constant/provider.h"

namespace kestrune {
namespace {

// Entries in these tables follow the order of the enumerators: kHttp is second in VehicleType, so
// "HTTP" stands second.
constexpr std::string_view kProviderTypes[] = {"Proxy", "Rule"};
constexpr std::string_view kVehicleTypes[] = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::string_view kBehaviors[] = {"Domain", "IPCIDR", "Classical"};
constexpr std::string_view kFormats[] = {"YamlRule", "TextRule", "MrsRule"};

}  // namespace

std::string_view ToString(ProviderType type) { return EnumText(type, kProviderTypes); }
std::string_view ToString(VehicleType type) { return EnumText(type, kVehicleTypes); }
std::string_view ToString(RuleBehavior behavior) { return EnumText(behavior, kBehaviors); }
std::string_view ToString(RuleFormat format) { return EnumText(format, kFormats); }

// The match is exact, so "Domain" fails, and so does the empty text, which has no default here.
Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::kDomain;
  if (text == "ipcidr") return RuleBehavior::kIPCIDR;
  if (text == "classical") return RuleBehavior::kClassical;
  return Fail("unsupported behavior type: {}", text);
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::kYaml;
  if (text == "text") return RuleFormat::kText;
  if (text == "mrs") return RuleFormat::kMrs;
  return Fail("unsupported format type: {}", text);
}

}  // namespace kestrune
