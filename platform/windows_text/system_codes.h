// The Windows system's error numbers, in the terms that other systems use, so that callers can
// compare them with std::errc whatever the C++ library knows of Windows.
#pragma once

#include <system_error>

namespace kestrune::platform {

// A generic code where one fits, else the number in the system's own category.
std::error_code WindowsErrorCode(unsigned long code);

}  // namespace kestrune::platform
