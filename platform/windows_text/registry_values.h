// What the app writes to the user's registry, and how it reads back what Windows keeps there.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kestrune::platform {

// Under "Software\Classes\<scheme>\shell\open\command": the program, then the link.
std::string LinkOpenCommand(std::string_view program);
// Under the "Run" key. Quoted, so that a folder with a blank in its name cannot be taken for a
// program of the part before the blank.
std::string StartCommand(std::string_view program);
// Whether the entry of the settings' startup list lets the program start: the user switches it off
// there without removing the "Run" value. No entry, or one too short to say, leaves it on.
bool IsStartupApproved(ByteView entry);
// A key below the user's classes may name only what the user may register for itself.
bool IsValidLinkScheme(std::string_view scheme);

}  // namespace kestrune::platform
