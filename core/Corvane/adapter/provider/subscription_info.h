// What a subscription's server says of its quota.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/value.h"

namespace kestrune::provider {

struct SubscriptionInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;

  Value MarshalJSON() const;
};

// From a "subscription-userinfo" header. A value that cannot be read stays 0, with a warning.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

}  // namespace kestrune::provider
