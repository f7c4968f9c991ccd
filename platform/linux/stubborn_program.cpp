#include "platform/stubborn_program.h"

#include "platform/files.h"

namespace kestrune::platform {

Result<ProgramLine> StubbornProgram(const std::filesystem::path& folder) {
  // An ignored signal stays ignored across exec.
  const std::filesystem::path script = folder / "stubborn.sh";
  TRY(WriteFile(script, "trap '' TERM\nexec sleep 60\n"));
  return ProgramLine{"/bin/sh", script.string()};
}

}  // namespace kestrune::platform
