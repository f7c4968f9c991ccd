#include "core/Corvane/component/iface/iface.h"

#include <atomic>

#include "core/Corvane/common/typed_value.h"
#include "core/runtime/blocking.h"

namespace kestrune::iface {
namespace {

constexpr Duration kLifetime = 20s;

struct Listing {
  InterfaceList interfaces;
  TimePoint expires = kExpired;
  // The flushes that came before the list was read.
  uint64_t flushes = 0;
};

TypedValue<Listing>& Cache() {
  static TypedValue<Listing> cache;
  return cache;
}

std::atomic<uint64_t>& Flushes() {
  static std::atomic<uint64_t> flushes;
  return flushes;
}

Lister& SystemLister() {
  static Lister lister = platform::ListInterfaces;
  return lister;
}

}  // namespace

Result<InterfaceList> Interfaces() {
  const uint64_t flushes = Flushes().load();
  if (Listing cached = Cache().Load(); Now() < cached.expires && cached.flushes == flushes) {
    return std::move(cached.interfaces);
  }
  auto listed = TRY(RunBlocking(SystemLister()));
  const auto interfaces = std::make_shared<const std::vector<Interface>>(std::move(listed));
  // A list read across a flush answers this call but no later one.
  Cache().Store({interfaces, After(kLifetime), flushes});
  return interfaces;
}

void FlushCache() {
  Flushes().fetch_add(1);
  Cache().Store({});
}

void SetListerForTesting(Lister lister) {
  SystemLister() = lister ? std::move(lister) : Lister(platform::ListInterfaces);
  FlushCache();
}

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
