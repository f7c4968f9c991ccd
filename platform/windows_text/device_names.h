// The names by which Windows takes a file for one of its devices.
#pragma once

#include <string_view>

namespace kestrune::platform {

// Whether any folder or file on the path, parted by either slash, has the name of one of Windows'
// devices, which names the device in whatever folder it lies: up to its first dot and without the
// spaces before that, CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9 (COM and LPT also with ¹, ²
// or ³), CONIN$ or CONOUT$, in any case.
bool NamesWindowsDevice(std::string_view path);

}  // namespace kestrune::platform
