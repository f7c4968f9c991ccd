// The dialer's question, by which interface a connection to an address should leave, answered so
// that the engine's own connections never go into the adapter: with the interface that has the
// address, else the default route's, and "<invalid>", which no interface is, when only the adapter
// is left. Any task may ask.
#pragma once

#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/listener/tun/monitor.h"

namespace kestrune::tun {

inline constexpr std::string_view kInvalidInterface = "<invalid>";

class DialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  // The finder shares the monitor: a dial that took it from the dialer just before its inbound
  // closed still asks it after, and is answered with the default interface last seen. A strict
  // route lets the engine's sockets by with `routing_mark` where it refuses a family.
  DialerInterfaceFinder(std::string tun_name,
                        std::shared_ptr<const DefaultInterfaceMonitor> monitor,
                        int routing_mark = 0)
      : tun_name_(std::move(tun_name)), monitor_(std::move(monitor)), routing_mark_(routing_mark) {}

  std::string FindInterfaceName(const IpAddr& destination) override;
  std::string DefaultInterfaceName(const IpAddr& destination) const;
  int RoutingMark() const override { return routing_mark_; }

 private:
  const std::string tun_name_;
  const std::shared_ptr<const DefaultInterfaceMonitor> monitor_;
  const int routing_mark_;
};

// The interface list that the adapter, the monitors and the stack look things up in: the engine's
// cached one, read again when the system knows of an interface that the cache has not seen yet.
// It holds nothing of its own, so the one below serves them all from any task.
class DefaultInterfaceFinder {
 public:
  Status Update() const;
  // Empty when the system can't be asked.
  std::vector<iface::Interface> Interfaces() const;
  Result<iface::Interface> ByName(std::string_view name) const;
  Result<iface::Interface> ByIndex(int index) const;
  Result<iface::Interface> ByAddr(const IpAddr& address) const;
};

inline constexpr DefaultInterfaceFinder kDefaultInterfaceFinder;

}  // namespace kestrune::tun
