// Decides which names get real answers although the DNS is in fake-IP mode.
#pragma once

#include <vector>

#include "core/Corvane/constant/matcher.h"
#include "core/Corvane/constant/rule.h"

namespace kestrune::fakeip {

inline constexpr std::string_view kUseFakeIP = "fake-ip";
inline constexpr std::string_view kUseRealIP = "real-ip";

struct Skipper {
  FilterMode mode = FilterMode::kBlackList;
  std::vector<DomainMatcherPtr> host;
  // In rule mode, the first that matches decides by its target.
  std::vector<RulePtr> rules;

  bool ShouldSkipped(std::string_view domain) const;
};

}  // namespace kestrune::fakeip
