#include "helper/service/platform_system.h"

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/socket_owner.h"
#include "platform/this_process.h"
#include "platform/tun.h"

namespace kestrune::helper {

constexpr std::chrono::seconds kStopPatience{10};

Result<Installation> ThisInstallation() {
  const std::filesystem::path self = TRY(platform::ExecutablePath());
  return Installation{self.parent_path(), std::string(platform::ProgramSuffix())};
}

Result<std::string> PlatformSystem::Sha256(const std::string& path) {
  return platform::FileSha256(path);
}

Result<std::string> PlatformSystem::ReadText(const std::string& path) {
  return platform::ReadFile(platform::PathOfText(path), 1 << 16);
}

int PlatformSystem::PipeServer(const std::string& path) {
  return platform::LocalSocketServer(path);
}

int PlatformSystem::Caller(const AddrPort& peer) {
  const Result<platform::SocketOwner> owner = platform::FindSocketOwner(
      {.local = peer.Unmap(), .peer = service_}, platform::SearchEffort::kThorough);
  return owner ? owner->pid : 0;
}

std::string PlatformSystem::Executable(int pid) { return platform::ProcessExecutable(pid); }

bool PlatformSystem::ProcessExists(int pid) { return platform::ProcessExists(pid); }

Result<int> PlatformSystem::Start(const std::string& program,
                                  const std::vector<std::string>& arguments, int owner) {
  return platform::StartChild(program, {.arguments = arguments,
                                        .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                        .run_as_owner_of = owner});
}

bool PlatformSystem::Running(int pid) { return platform::ChildRunning(pid); }

bool PlatformSystem::Stop(int pid) { return platform::StopChild(pid, kStopPatience); }

void PlatformSystem::RemoveLeftovers() {
  if (const Status removed = platform::RemoveTunLeftovers(); !removed) {
    fmt::print(stderr, "remove what the core left: {}\n", removed.error());
  }
}

}  // namespace kestrune::helper
