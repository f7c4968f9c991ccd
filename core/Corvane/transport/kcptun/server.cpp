#include "core/Corvane/transport/kcptun/server.h"

#include "core/runtime/task.h"
#include "core/runtime/task_group.h"

namespace kestrune::kcptun {

Server::Server(Config config) : config_(std::move(config)) {
  config_.FillDefaults();
  carriage_ = {config_.NewBlock(), size_t(std::max(config_.datashard, 0)),
               size_t(std::max(config_.parityshard, 0))};
}

Status Server::Serve(PacketStreamPtr socket, std::function<void(StreamPtr)> handler) const {
  const kcp::ListenerPtr listener = kcp::Listener::Listen(socket, carriage_);
  TuneSocket(config_, *socket);
  const mux::SmuxConfig smux = config_.Smux();
  const Status valid = mux::VerifySmuxConfig(smux);
  TaskGroup sessions;
  std::vector<std::weak_ptr<mux::Session>> muxes;
  Status accepted;
  while (true) {
    Result<kcp::SessionPtr> session = listener->Accept();
    if (!session) {
      accepted = Fail(session.error());
      break;
    }
    (*session)->Tune(config_.Tuning());
    if (!valid) {
      // Settings that the multiplexer refuses leave nothing to serve on the session.
      (*session)->Close();
      continue;
    }
    const mux::SessionPtr mux = mux::NewSmuxServer(Compress(config_, *session), smux);
    std::erase_if(muxes, [](const auto& weak) { return weak.expired(); });
    muxes.push_back(mux);
    (void)sessions.Spawn(
        [mux, handler] {
          while (Result<StreamPtr> stream = mux->AcceptStream()) {
            Spawn([handler, stream = std::move(*stream)] { handler(stream); });
          }
          mux->Close();
        },
        Placement::kNextLoop);
  }
  listener->Close();
  for (const auto& weak : muxes) {
    if (const mux::SessionPtr mux = weak.lock()) mux->Close();
  }
  sessions.Wait();
  return accepted;
}

}  // namespace kestrune::kcptun
