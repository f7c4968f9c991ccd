// This process's environment, which the programs that it starts inherit. Names and values are
// UTF-8 text.
#pragma once

#include <optional>
#include <string>

namespace kestrune::platform {

// None where the name is not set.
std::optional<std::string> GetEnvironment(const std::string& name);

// Not safe while another thread reads or changes the environment: call it before threads start.
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

}  // namespace kestrune::platform
