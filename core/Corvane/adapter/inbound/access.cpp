#include "core/Corvane/adapter/inbound/access.h"

#include <algorithm>
#include <mutex>

namespace kestrune::inbound {
namespace {

class PrefixList {
 public:
  void Set(std::vector<IpPrefix> prefixes) {
    const std::lock_guard lock(mutex_);
    prefixes_ = std::move(prefixes);
  }

  std::vector<IpPrefix> Get() const {
    const std::lock_guard lock(mutex_);
    return prefixes_;
  }

  bool Contains(const NetAddr& address) const {
    // Clients are compared in their plain form, and so are prefixes of IPv4-mapped addresses.
    const IpAddr ip = address.ip().Unmap();
    const std::lock_guard lock(mutex_);
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const IpPrefix& prefix) { return prefix.Unmap().Contains(ip); });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<IpPrefix> prefixes_;
};

struct Lists {
  PrefixList skip_auth;
  PrefixList allowed;
  PrefixList disallowed;
};

Lists& TheLists() {
  static auto* const lists = new Lists;
  return *lists;
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<IpPrefix> prefixes) {
  TheLists().skip_auth.Set(std::move(prefixes));
}
void SetAllowedIPs(std::vector<IpPrefix> prefixes) { TheLists().allowed.Set(std::move(prefixes)); }
void SetDisAllowedIPs(std::vector<IpPrefix> prefixes) {
  TheLists().disallowed.Set(std::move(prefixes));
}
std::vector<IpPrefix> SkipAuthPrefixes() { return TheLists().skip_auth.Get(); }
std::vector<IpPrefix> AllowedIPs() { return TheLists().allowed.Get(); }
std::vector<IpPrefix> DisAllowedIPs() { return TheLists().disallowed.Get(); }

bool SkipAuthRemoteAddr(const NetAddr& remote) { return TheLists().skip_auth.Contains(remote); }

bool IsRemoteAddrAllowed(const NetAddr& remote) {
  return TheLists().allowed.Contains(remote) && !TheLists().disallowed.Contains(remote);
}

}  // namespace kestrune::inbound
