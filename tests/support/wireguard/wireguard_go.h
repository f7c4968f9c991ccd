// Debian's wireguard-go as the other end of a test: a device in a network namespace, configured
// with wg. Its control socket is named after the device outside any namespace, so each device
// takes a name of its own. The device goes with the object.
#pragma once

#include <optional>
#include <string>

#include "tests/support/process.h"

namespace kestrune::test {

class WireGuardGoDevice {
 public:
  // `config` is what `wg setconf` reads; `addresses` are the device's own, with their prefixes.
  WireGuardGoDevice(std::string ns, std::string name, const std::string& config,
                    const std::vector<std::string>& addresses);
  ~WireGuardGoDevice();
  WireGuardGoDevice(const WireGuardGoDevice&) = delete;
  WireGuardGoDevice& operator=(const WireGuardGoDevice&) = delete;

  const std::string& name() const { return name_; }
  // Runs `wg ARGUMENTS...` on the device and gives its output.
  std::string Wg(const std::vector<std::string>& arguments) const;

 private:
  const std::string ns_;
  const std::string name_;
  std::optional<Process> process_;
};

}  // namespace kestrune::test
