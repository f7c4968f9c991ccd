// This process's environment, which the programs that it starts inherit.
#pragma once

#include <string>

namespace kestrune::platform {

// Not safe while another thread reads or changes the environment: call it before threads start.
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

}  // namespace kestrune::platform
