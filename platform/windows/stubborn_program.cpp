#include "platform/stubborn_program.h"

namespace kestrune::platform {

Result<ProgramLine> StubbornProgram(const std::filesystem::path&) {
  // Waits for commands on its input, and no request to end reaches a console program.
  return ProgramLine{"cmd.exe", "/k"};
}

}  // namespace kestrune::platform
