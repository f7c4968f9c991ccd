// The URL of delay tests that name none. The app sets it with each configuration. Any task may
// call.
#pragma once

#include <string>

namespace kestrune {

std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

}  // namespace kestrune
