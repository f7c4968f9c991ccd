// Sets of names and of addresses, as DNS policies and the sniffer ask them. Any task may call.
#pragma once

#include <memory>
#include <string_view>

#include "base/address.h"

namespace kestrune {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IpAddr& ip) const = 0;
};
using IpMatcherPtr = std::shared_ptr<const IpMatcher>;

}  // namespace kestrune
