// KestruneHelperService: starts the installed core with the rights that TUN mode needs, for the
// installed app, answering on 127.0.0.1:47890. "install" registers it as a system service and
// starts it, "remove" takes it away, and "run" (as the service manager starts it) serves.

#include <cstdio>

#include "helper/service/platform_system.h"
#include "platform/blocking_socket.h"
#include "platform/system_service.h"
#include "platform/this_process.h"

namespace kestrune::helper {
namespace {

constexpr uint16_t kPort = 47890;
constexpr std::chrono::milliseconds kTurn{1000};
constexpr std::chrono::milliseconds kRequestPatience{2000};
constexpr std::string_view kServiceName = "KestruneHelperService";

int Serve(const std::atomic<bool>& stop) {
  const Result<Installation> installation = ThisInstallation();
  if (!installation) {
    fmt::print(stderr, "find the installation: {}\n", installation.error());
    return 1;
  }
  const Result<std::unique_ptr<platform::BlockingListener>> listener =
      platform::ListenBlocking({IpAddr::LoopbackV4(), kPort});
  if (!listener) {
    fmt::print(stderr, "listen on 127.0.0.1:{}: {}\n", kPort, listener.error());
    return 1;
  }
  PlatformSystem system((*listener)->address());
  Service service(*installation, system);
  while (!stop) {
    service.Poll();
    Result<std::unique_ptr<platform::BlockingConnection>> conn = (*listener)->Accept(kTurn);
    if (!conn) continue;
    const Result<HttpRequest> request = ReadRequest(**conn, kRequestPatience);
    const HttpResponse response =
        request ? service.Handle(*request, (*conn)->peer())
                : HttpResponse{400, "application/json",
                               R"({"code":"invalidRequest","message":"Malformed request"})"};
    (void)(*conn)->Write(AsBytes(FormatResponse(response)));
  }
  service.Shutdown();
  return 0;
}

}  // namespace
}  // namespace kestrune::helper

int main(int argc, char** argv) {
  using namespace kestrune;
  platform::RestrictLibrarySearch();
  const std::string command = argc > 1 ? argv[1] : "run";
  const std::string name(helper::kServiceName);
  if (command == "install") {
    const Result<helper::Installation> installation = helper::ThisInstallation();
    const Status installed = installation
                                 ? platform::InstallSystemService(
                                       {.name = name,
                                        .description = "Starts the Kestrune core for TUN mode",
                                        .program = installation->Helper()})
                                 : Status(Fail(installation.error()));
    if (!installed) fmt::print(stderr, "install: {}\n", installed.error());
    return installed ? 0 : 1;
  }
  if (command == "remove") {
    const Status removed = platform::RemoveSystemService(name);
    if (!removed) fmt::print(stderr, "remove: {}\n", removed.error());
    return removed ? 0 : 1;
  }
  if (command != "run") {
    std::puts("usage: KestruneHelperService [install | remove | run]");
    return 2;
  }
  return platform::RunAsSystemService(name, helper::Serve);
}
