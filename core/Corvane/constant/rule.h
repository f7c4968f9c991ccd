// Routing rules. Once built, any number of tasks may match against one at the same time.
#pragma once

#include <chrono>
#include <functional>

#include "core/Corvane/constant/metadata.h"

namespace kestrune {

// clang-format off
enum class RuleType {
  kDomain, kDomainSuffix, kDomainKeyword, kDomainRegex, kDomainWildcard,
  kGeoSite, kGeoIP, kSrcGeoIP, kIPASN, kSrcIPASN, kIPCIDR, kSrcIPCIDR, kIPSuffix, kSrcIPSuffix,
  kSrcPort, kDstPort, kInPort, kDSCP, kInUser, kInName, kInType,
  kProcessName, kProcessPath, kProcessNameRegex, kProcessPathRegex, kProcessNameWildcard,
  kProcessPathWildcard, kRematchName, kRuleSet, kNetwork, kUid, kSubRules, kMatch, kAnd, kOr, kNot,
};
// clang-format on

std::string_view ToString(RuleType type);

// What a rule may ask of the dispatcher while it matches. Any of them may be empty.
struct RuleMatchHelper {
  // Each fills in the record, at most once for a connection, and may wait.
  std::function<void()> resolve_ip;
  std::function<void()> find_process;
  // Whether the named proxy, or the member that it stands for, is of the kind PassRule.
  std::function<bool(std::string_view adapter)> check_pass_rule;
  // How many sub-rule lists the match is inside of.
  mutable int depth = 0;
};

// The name of the adapter to use, which lives as long as the rule; nothing when there is no match.
using RuleMatch = std::optional<std::string_view>;

class Rule {
 public:
  virtual ~Rule() = default;

  virtual kestrune::RuleType RuleType() const = 0;
  virtual std::string Payload() const = 0;
  // The target. A match may name another: that of an inner rule.
  virtual const std::string& Adapter() const = 0;
  // The rule providers that it reads.
  virtual std::vector<std::string> ProviderNames() const { return {}; }

  // May leave what it looked up in the record's geo fields.
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule that stands for a list of geo data.
class RuleGroup : public Rule {
 public:
  virtual int GetRecodeSize() const = 0;
};

// A rule with its statistics and a switch.
class RuleWrapper : public Rule {
 public:
  virtual RulePtr Unwrap() const = 0;

  virtual bool IsDisabled() const = 0;
  virtual void SetDisabled(bool disabled) = 0;

  virtual uint64_t HitCount() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
};

}  // namespace kestrune
