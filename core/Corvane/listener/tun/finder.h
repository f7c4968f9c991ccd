// The dialer's question, by which interface a connection to an address should leave, answered so
// that the engine's own connections never go into the adapter: with the interface that has the
// address, else the default route's, and "<invalid>", which no interface is, when only the adapter
// is left. Any task may ask.
#pragma once

#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/listener/tun/monitor.h"

namespace kestrune::tun {

inline constexpr std::string_view kInvalidInterface = "<invalid>";

class DialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  DialerInterfaceFinder(std::string tun_name, const DefaultInterfaceMonitor* monitor)
      : tun_name_(std::move(tun_name)), monitor_(monitor) {}

  std::string FindInterfaceName(const IpAddr& destination) override;
  std::string DefaultInterfaceName(const IpAddr& destination) const;

 private:
  const std::string tun_name_;
  const DefaultInterfaceMonitor* monitor_;
};

}  // namespace kestrune::tun
