// The systemd unit that runs a system service on Linux.
#pragma once

#include <string>

#include "platform/system_service.h"

namespace kestrune::platform {

// The unit's text. The program's path is quoted as systemd reads a command line, so that a path
// with spaces, "%", "$" or quotes names that one program and no other.
std::string SystemdUnit(const ServiceDefinition& service);

}  // namespace kestrune::platform
