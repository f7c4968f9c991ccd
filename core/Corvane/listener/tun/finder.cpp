/*
 * Answers which interface a dial should leave by, and looks interfaces up by name, index or
 * address. A dial gets the interface that owns its destination, else the monitor's default, but
 * never the adapter's own name. Lookups by name and index try the shared cache first; on a miss
 * they list the system's interfaces, and refill the cache only if the wanted one is there.
 */
#include "core/Corvane/listener/tun/finder.h"

#include <algorithm>

#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"

namespace kestrune::tun {

std::string DialerInterfaceFinder::DefaultInterfaceName(const IpAddr& destination) const {
  if (const Result<iface::Interface> owner = iface::ResolveInterfaceByAddr(destination)) {
    return owner->name;
  }
  return monitor_ != nullptr ? monitor_->DefaultInterfaceName() : "";
}

std::string DialerInterfaceFinder::FindInterfaceName(const IpAddr& destination) {
  // If the adapter itself owns the destination, the first round is refused; the unspecified
  // addresses normally belong to no interface, so the later rounds reach the monitor's default.
  for (const IpAddr& address : {destination, IpAddr::AnyV4(), IpAddr::AnyV6()}) {
    const std::string name = DefaultInterfaceName(address);
    if (name == tun_name_) {
      log::Warnln("[TUN] Auto detect interface for {} get same name with tun", destination);
    } else if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for {} get empty name.", destination);
    } else {
      log::Debugln("[TUN] Auto detect interface for {} --> {}", destination, name);
      return name;
    }
  }
  log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback",
              destination);
  return std::string(kInvalidInterface);
}

namespace {

// Whether the system itself, not the cache, has an interface that the predicate accepts.
template <typename Predicate>
bool SystemHas(Predicate predicate) {
  // A listing that fails counts as not having the interface, so callers leave the cache alone.
  const Result<std::vector<iface::Interface>> listed = RunBlocking(platform::ListInterfaces);
  return listed && std::ranges::any_of(*listed, predicate);
}

template <typename Predicate>
Result<iface::Interface> FindCached(Predicate predicate) {
  const iface::InterfaceList interfaces = TRY(iface::Interfaces());
  const auto found = std::ranges::find_if(*interfaces, predicate);
  if (found == interfaces->end()) return Fail(iface::kErrIfaceNotFound);
  return *found;
}

}  // namespace

// The flush must come first, or a list that is still fresh would be returned again.
Status DefaultInterfaceFinder::Update() const {
  iface::FlushCache();
  TRY(iface::Interfaces());
  return {};
}

std::vector<iface::Interface> DefaultInterfaceFinder::Interfaces() const {
  const Result<iface::InterfaceList> interfaces = iface::Interfaces();
  return interfaces ? **interfaces : std::vector<iface::Interface>{};
}

Result<iface::Interface> DefaultInterfaceFinder::ByName(std::string_view name) const {
  const auto named = [&](const iface::Interface& interface) { return interface.name == name; };
  Result<iface::Interface> cached = iface::ResolveInterface(name);
  // A name that the system lacks too keeps its first error, and costs a listing but no flush.
  if (cached || !SystemHas(named)) return cached;
  TRY(Update());
  return iface::ResolveInterface(name);
}

Result<iface::Interface> DefaultInterfaceFinder::ByIndex(int index) const {
  const auto indexed = [&](const iface::Interface& interface) { return interface.index == index; };
  Result<iface::Interface> cached = FindCached(indexed);
  if (cached) return cached;
  // Any earlier failure, even one to get the list, ends as not found here.
  if (!SystemHas(indexed)) return Fail(iface::kErrIfaceNotFound);
  TRY(Update());
  return FindCached(indexed);
}

// Asks the cache alone: an address added after it was filled is found only once something else,
// such as ByName for a new interface, has refreshed it.
Result<iface::Interface> DefaultInterfaceFinder::ByAddr(const IpAddr& address) const {
  return iface::ResolveInterfaceByAddr(address);
}

}  // namespace kestrune::tun
