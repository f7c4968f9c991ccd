#include "core/Corvane/component/iface/iface.h"

#include "core/Corvane/common/typed_value.h"
#include "core/runtime/blocking.h"

namespace kestrune::iface {
namespace {

constexpr Duration kLifetime = 20s;

struct Listing {
  InterfaceList interfaces;
  TimePoint expires = kExpired;
};

TypedValue<Listing>& Cache() {
  static TypedValue<Listing> cache;
  return cache;
}

}  // namespace

Result<InterfaceList> Interfaces() {
  if (Listing cached = Cache().Load(); Now() < cached.expires) return std::move(cached.interfaces);
  auto listed = TRY(RunBlocking(platform::ListInterfaces));
  const auto interfaces = std::make_shared<const std::vector<Interface>>(std::move(listed));
  Cache().Store({interfaces, After(kLifetime)});
  return interfaces;
}

void FlushCache() { Cache().Store({}); }

Result<Interface> ResolveInterface(std::string_view name) {
  const InterfaceList interfaces = TRY(Interfaces());
  for (const Interface& interface : *interfaces) {
    if (interface.name == name) return interface;
  }
  return Fail(kErrIfaceNotFound);
}

Result<Interface> ResolveInterfaceByAddr(const IpAddr& addr) {
  const InterfaceList interfaces = TRY(Interfaces());
  const IpAddr wanted = addr.Unmap().WithZone({});
  const Interface* narrowest = nullptr;
  int bits = -1;
  for (const Interface& interface : *interfaces) {
    for (const IpPrefix& prefix : interface.addresses) {
      if (prefix.addr() == wanted) return interface;
      if (prefix.Contains(wanted) && prefix.bits() > bits) {
        narrowest = &interface;
        bits = prefix.bits();
      }
    }
  }
  if (narrowest == nullptr) return Fail(kErrIfaceNotFound);
  return *narrowest;
}

Result<bool> IsLocalIp(const IpAddr& addr) {
  const InterfaceList interfaces = TRY(Interfaces());
  const IpAddr wanted = addr.Unmap().WithZone({});
  for (const Interface& interface : *interfaces) {
    for (const IpPrefix& prefix : interface.addresses) {
      if (prefix.addr() == wanted) return true;
    }
  }
  return false;
}

}  // namespace kestrune::iface
