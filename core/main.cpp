// KestruneCore: the proxy engine, driven by the app over the pipe that its one argument names. It
// exits with status 0 when the app closes that pipe or the core is asked to end, 1 without the
// argument, and 2 when the pipe can't be opened.

#include <cstdio>

#include "base/scope_exit.h"
#include "core/Corvane/hub/executor/executor.h"
#include "core/Corvane/listener/listener.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/tunnel.h"
#include "core/methods/events.h"
#include "core/methods/lifecycle.h"
#include "core/methods/queries.h"
#include "core/runtime/socket.h"
#include "platform/socket.h"
#include "platform/this_process.h"

namespace kestrune {
namespace {

Result<StreamPtr> ConnectToApp(const std::string& path) {
  const Context ctx = Context().WithTimeout(2s);
  while (true) {
    Result<StreamPtr> pipe = ConnectLocal(ctx, path);
    if (pipe || !Sleep(ctx, 10ms)) return pipe;
  }
}

[[noreturn]] void Run(const std::string& pipe_path) {
  platform::PrepareServerProcess();
  SetTaskFaultHandler([](std::string_view what) { log::Errorln("panic in a task: {}", what); });
  const Result<StreamPtr> pipe = ConnectToApp(pipe_path);
  if (!pipe) {
    fmt::print(stderr, "{}\n", pipe.error());
    platform::ExitNow(2);
  }

  // None of this is ever destroyed: tasks use it until the process ends.
  executor::Initialize();
  link::Link link(*pipe);
  methods::Events events(link);
  Mutex handler_lock;
  // The app at the other end names the home, which a core of the system's account takes only where
  // it is that app's user's.
  const auto* socket = dynamic_cast<const SocketStream*>(pipe->get());
  methods::Lifecycle lifecycle(
      handler_lock, socket ? platform::LocalServerProcessId(socket->handle()).value_or(0) : 0);
  methods::Queries queries(handler_lock);
  link::MethodTable table;
  events.AddTo(table);
  lifecycle.AddTo(table);
  queries.AddTo(table);

  // Asked to end, as by the helper service or the system as it shuts down, the core ends as when
  // the app closes the pipe, with what it added to the system's routing taken away.
  platform::OnEndAsked([&] { (*pipe)->Close(); });

  Event ended;
  const bool serving = Spawn([&] {
    const ScopeExit end([&] { ended.Set(); });
    link.Serve(table);
  });
  if (serving) ended.Wait();
  // The adapters' routes and rules would outlive the process: the TUN inbound's, and those of the
  // TUN inbounds of `listeners`.
  listener::Cleanup();
  listener::PatchInboundListeners({}, tunnel::Global(), /*drop_old=*/true);
  platform::ExitNow(serving ? 0 : 2);
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  kestrune::Run(argv[1]);
}
