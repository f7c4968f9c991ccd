/*
 * Gives each rule type its display name from a table in the enum's order.
 */
#include "core/Corvane/constant/rule.h"

namespace kestrune {

std::string_view ToString(RuleType type) {
  // clang-format off
  static constexpr std::string_view kNames[] = {
      "Domain", "DomainSuffix", "DomainKeyword", "DomainRegex", "DomainWildcard",
      "GeoSite", "GeoIP", "SrcGeoIP", "IPASN", "SrcIPASN", "IPCIDR", "SrcIPCIDR", "IPSuffix",
      "SrcIPSuffix", "SrcPort", "DstPort", "InPort", "DSCP", "InUser", "InName", "InType",
      "ProcessName", "ProcessPath", "ProcessNameRegex", "ProcessPathRegex", "ProcessNameWildcard",
      "ProcessPathWildcard", "RematchName", "RuleSet", "Network", "Uid", "SubRules", "Match",
      "AND", "OR", "NOT"};
  // clang-format on
  static_assert(std::size(kNames) == static_cast<size_t>(RuleType::kNot) + 1);
  return EnumText(type, kNames);
}

}  // namespace kestrune
