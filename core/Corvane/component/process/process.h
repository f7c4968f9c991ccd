// Which local program a connection comes from.
#pragma once

#include "core/Corvane/constant/metadata.h"

namespace kestrune::process {

// When the dispatcher asks: for a rule that needs to know, for every connection, or never.
enum class FindProcessMode : int32_t { kStrict, kAlways, kOff };

std::string_view ToString(FindProcessMode mode);
Status UnmarshalText(std::string_view text, FindProcessMode& mode);

// The last element of an executable's path: the name that process rules know the program by.
std::string ProgramName(std::string_view path);

// Fills in the record's process, its path and its user. May wait.
Status FindProcess(Metadata& metadata);
// For a stream connection that is over. It helps to find the same program again.
void NoteEnded(const Metadata& metadata);

}  // namespace kestrune::process
