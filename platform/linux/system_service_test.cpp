#include "platform/system_service.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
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

// systemd as far as installing touches it, keeping in the file `running` the command line that
// runs: "enable --now" starts a unit that is not running and leaves one that runs as it is,
// "restart" runs the unit's program as the unit now names it.
constexpr std::string_view kFakeSystemctl = R"(
program() { sed -n 's/^ExecStart=//p' "/etc/systemd/system/$1"; }
case "$1" in
  enable) [ "$2" != --now ] || [ -e "$running" ] || program "$3" > "$running" ;;
  restart|try-restart) program "$2" > "$running" ;;
  start) [ -e "$running" ] || program "$2" > "$running" ;;
esac
)";

// An installation over a helper that runs, from another folder or an older build, leaves the
// program of the unit it has just written serving, not the one that ran before.
TEST(SystemService, InstallingOverARunningServiceRunsTheNewProgram) {
  const test::TempDir folder;
  const std::filesystem::path units = folder / "units";
  std::filesystem::create_directories(units);
  const std::filesystem::path systemctl = folder.Write(
      "systemctl",
      fmt::format("#!/bin/sh\nrunning='{}'{}", (folder / "running").string(), kFakeSystemctl));
  std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
  ASSERT_TRUE(WriteFile(folder / "running", "\"/old/KestruneHelperService\" run\n"));
  const std::string program = "/new place/KestruneHelperService";

  // In a mount namespace of its own, where the fake stands for systemctl and the folder for the
  // system's units.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool apart = unshare(CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(systemctl.c_str(), "/bin/systemctl", nullptr, MS_BIND, nullptr) == 0 &&
                       mount(units.c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) == 0;
    if (!apart) _exit(77);
    const Status installed =
        InstallSystemService({.name = "KestruneTest", .description = "test", .program = program});
    _exit(installed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 77) << "no mount namespace to be had";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::Must(ReadFile(folder / "running")), "\"" + program + "\" run\n");
}

}  // namespace
}  // namespace kestrune::platform
