#include "platform/system_service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/linux/systemd_unit.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

std::string ExecStart(const std::string& program) {
  const std::string unit = SystemdUnit({.name = "x", .description = "x", .program = program});
  const size_t start = unit.find("ExecStart=");
  return unit.substr(start, unit.find('\n', start) - start);
}

// systemd splits a command line at spaces and reads "%", "\" and quotes as its own: an unquoted
// path in a folder with a space in its name ran "/opt/My" as the service, or failed, and a line
// break in it began a setting of its own.
TEST(SystemService, QuotesTheProgramOfItsUnit) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/k/KestruneHelperService", R"(ExecStart="/opt/k/KestruneHelperService" run)"},
      {"/opt/My Apps/KestruneHelperService",
       R"(ExecStart="/opt/My Apps/KestruneHelperService" run)"},
      {"/opt/100%/$HOME/a\\b\"c/K", R"(ExecStart="/opt/100%%/$HOME/a\\b\"c/K" run)"},
      {"/opt/a\nExecStartPre=/tmp/x/K", R"(ExecStart="/opt/a\x0aExecStartPre=/tmp/x/K" run)"},
  };
  for (const auto& [program, line] : cases) EXPECT_EQ(ExecStart(program), line) << program;
}

// As systemd itself reads the unit: the program it would run is the one in the spaced folder.
TEST(SystemService, UnitNamesItsProgramToSystemd) {
  const test::TempDir folder;
  const std::filesystem::path spaced = folder / "My 100% $HOME";
  std::filesystem::create_directories(spaced);
  const std::string program = (spaced / "KestruneHelperService").string();
  ASSERT_TRUE(WriteFile(program, "#!/bin/sh\n"));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string unit = (folder / "kestrunetest.service").string();
  ASSERT_TRUE(WriteFile(
      unit, SystemdUnit({.name = "KestruneTest", .description = "test", .program = program})));
  const int pid = test::Must(StartChild(
      "/usr/bin/systemd-analyze",
      {.arguments = {"verify", unit}, .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kestrune::platform
