// A program that the system runs as a service, with the rights to administer the network: on
// Windows a service of the service manager, on Linux a systemd unit. Installing and removing need
// those rights themselves.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/result.h"

namespace kestrune::platform {

struct ServiceDefinition {
  std::string name;  // such as "KestruneHelperService"
  std::string description;
  std::string program;  // run with the single argument "run"
};

// Registers the service, has it start with the system, and starts it now.
Status InstallSystemService(const ServiceDefinition& service);
// Stops it and takes it away. A service that is not there is no failure.
Status RemoveSystemService(const std::string& name);

// Runs `serve` as the service manager expects of a service, until it is told to stop, which sets
// the flag that `serve` watches. Gives the exit status.
int RunAsSystemService(const std::string& name,
                       const std::function<int(const std::atomic<bool>& stop)>& serve);

}  // namespace kestrune::platform
