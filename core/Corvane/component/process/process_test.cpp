#include <filesystem>

#include "core/Corvane/component/process/process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::process {
namespace {

// Paths come from the system in UTF-8, whatever the code page of the day.
TEST(ProgramName, IsTheLastElementOfThePathAsItIsWritten) {
  const bool windows = std::filesystem::path::preferred_separator != '/';
  const std::string folder = windows ? "C:\\Program Files\\\xe5\xba\x94\xe7\x94\xa8\\" : "/opt/";
  for (const char* name : {"curl", "caf\xc3\xa9.exe", "\xe5\xbe\xae\xe4\xbf\xa1.exe"}) {
    EXPECT_EQ(ProgramName(folder + name), name);
    EXPECT_EQ(ProgramName(name), name);
  }
  EXPECT_EQ(ProgramName(windows ? "C:/Tools/a.exe" : "/a\\b"), windows ? "a.exe" : "a\\b");
}

}  // namespace
}  // namespace kestrune::process
