// A program that runs until it is ended by force: it takes no request to end, as a core that hangs
// on its way out does, or a console program on Windows, which never sees one. For tests of what
// stops programs.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kestrune::platform {

struct ProgramLine {
  std::string program;
  std::string argument;
};

// Whatever file the program needs is written into `folder`.
Result<ProgramLine> StubbornProgram(const std::filesystem::path& folder);

}  // namespace kestrune::platform
