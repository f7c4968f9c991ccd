#include "platform/system_service.h"

#include <signal.h>
#include <sys/wait.h>

#include "base/text.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/linux/systemd_unit.h"

namespace kestrune::platform {
namespace {

std::atomic<bool> stop_requested = false;

std::string UnitPath(const std::string& name) {
  return "/etc/systemd/system/" + ToLower(name) + ".service";
}

Status Systemctl(const std::vector<std::string>& arguments) {
  const Result<int> pid =
      StartChild("/bin/systemctl",
                 {.arguments = arguments, .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
  if (!pid) return Fail(pid.error());
  int status = 0;
  waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail("systemctl {} failed", Join(arguments, " "));
  }
  return {};
}

// The program of a command line as systemd reads it: in double quotes, with its own escapes for the
// quote, the backslash and control characters (a line break would end the setting and begin
// another), and "%" doubled so that no specifier is expanded. systemd expands no variable there.
std::string QuotedCommandWord(std::string_view word) {
  std::string quoted = "\"";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      quoted += fmt::format("\\x{:02x}", byte);
      continue;
    }
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += c;
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

std::string SystemdUnit(const ServiceDefinition& service) {
  return fmt::format(
      "[Unit]\nDescription={}\nAfter=network.target\n\n"
      "[Service]\nType=simple\nExecStart={} run\nRestart=on-failure\n\n"
      "[Install]\nWantedBy=multi-user.target\n",
      service.description, QuotedCommandWord(service.program));
}

Status InstallSystemService(const ServiceDefinition& service) {
  TRY(WriteFile(UnitPath(service.name), SystemdUnit(service)));
  TRY(Systemctl({"daemon-reload"}));
  const std::string unit = ToLower(service.name) + ".service";
  TRY(Systemctl({"enable", unit}));
  // A service that runs already, from another folder or an older build, gives way to the program
  // that the unit now names.
  return Systemctl({"restart", unit});
}

Status RemoveSystemService(const std::string& name) {
  std::error_code missing;
  if (!std::filesystem::exists(UnitPath(name), missing)) return {};
  (void)Systemctl({"disable", "--now", ToLower(name) + ".service"});
  std::filesystem::remove(UnitPath(name), missing);
  return Systemctl({"daemon-reload"});
}

int RunAsSystemService(const std::string&,
                       const std::function<int(const std::atomic<bool>& stop)>& serve) {
  struct sigaction action {};
  action.sa_handler = [](int) { stop_requested = true; };
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return serve(stop_requested);
}

}  // namespace kestrune::platform
