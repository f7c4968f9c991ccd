#include "core/Corvane/listener/tun/finder.h"

#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/log/log.h"

namespace kestrune::tun {

std::string DialerInterfaceFinder::DefaultInterfaceName(const IpAddr& destination) const {
  if (const Result<iface::Interface> owner = iface::ResolveInterfaceByAddr(destination)) {
    return owner->name;
  }
  return monitor_ != nullptr ? monitor_->DefaultInterfaceName() : "";
}

std::string DialerInterfaceFinder::FindInterfaceName(const IpAddr& destination) {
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

}  // namespace kestrune::tun
