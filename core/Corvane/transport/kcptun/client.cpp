#include "core/Corvane/transport/kcptun/client.h"

#include "core/Corvane/log/log.h"
#include "core/runtime/task.h"
#include "platform/random.h"

namespace kestrune::kcptun {
namespace {

constexpr size_t kScavengerQueue = 128;
constexpr Duration kScavengeEvery = 5s;

}  // namespace

Client::Client(PassKey, Config config) : config_(std::move(config)) {}

Result<ClientPtr> Client::New(Config config) {
  config.FillDefaults();
  // The slots are counted in 16 bits, so 65536 sessions would be none.
  if (config.conn < 1 || config.conn > 65535) {
    return Fail("kcptun: conn must be from 1 to 65535, not {}", config.conn);
  }
  auto client = MakeClosable<Client>(PassKey{}, std::move(config));
  client->carriage_ = {client->config_.NewBlock(), size_t(std::max(client->config_.datashard, 0)),
                       size_t(std::max(client->config_.parityshard, 0))};
  return client;
}

Result<mux::SessionPtr> Client::CreateConn(const Context& ctx, const DialFn& dial, NetAddr& local) {
  Dialed dialed = TRY(dial(ctx));
  TuneSocket(config_, *dialed.socket);
  const mux::SmuxConfig smux = config_.Smux();
  if (const Status valid = mux::VerifySmuxConfig(smux); !valid) {
    dialed.socket->Close();
    return Fail(valid.error());
  }
  const kcp::SessionPtr session = TRY(kcp::Session::Dial(
      dialed.socket, dialed.server, uint32_t(platform::FastRandom()), carriage_));
  session->Tune(config_.Tuning());
  local = session->LocalAddr();
  return mux::NewSmuxClient(Compress(config_, session), smux);
}

Result<StreamPtr> Client::OpenStream(const Context& ctx, const DialFn& dial) {
  // What waits under the lock, a dial or room in the scavenger's queue, ends when the client is
  // closed too, which takes the lock.
  CancelSource open(ctx);
  const CancelHook closing(tasks_.context(), [&] { open.Cancel(); });
  mux::SessionPtr session;
  {
    // The holder may be dialing a session, which can take long; wait no longer than the caller.
    TRY(conn_mutex_.Lock(open.context()));
    const std::lock_guard lock(conn_mutex_, std::adopt_lock);
    if (closed_) return Fail(kErrClosed);
    if (!std::exchange(started_, true)) {
      muxes_.resize(size_t(config_.conn));
      scavenger_queue_ = std::make_shared<Channel<TimedSession>>(kScavengerQueue);
      if (config_.autoexpire > 0) {
        (void)tasks_.Spawn([this, queue = scavenger_queue_] { Scavenge(queue); });
      }
    }
    TimedSession& slot = muxes_[rr_ % muxes_.size()];
    const bool expired = config_.autoexpire > 0 && Now() > slot.expiry;
    if (slot.session == nullptr || slot.session->IsClosed() || expired) {
      NetAddr local;
      Result<mux::SessionPtr> created = CreateConn(open.context(), dial, local);
      if (!created) {
        slot = {};
        return Fail(created.error());
      }
      // The session that this replaces is left to the scavenger. One that cannot be handed to it
      // carries no stream yet, and goes at once, lest it outlive its slot with nothing to close it.
      slot = {*created, local, After(std::chrono::seconds(config_.autoexpire))};
      if (config_.autoexpire > 0) {
        if (const Status queued = scavenger_queue_->Send(open.context(), slot); !queued) {
          std::exchange(slot, {}).session->Close();
          return Fail(queued.error());
        }
      }
    }
    session = slot.session;
    ++rr_;
  }
  return session->OpenStream();
}

void Client::Scavenge(std::shared_ptr<Channel<TimedSession>> queue) {
  const Context& ctx = tasks_.context();
  while (!ctx.IsDone()) {
    while (std::optional<TimedSession> taken = queue->TryReceive()) {
      taken->expiry += std::chrono::seconds(config_.scavengettl);
      const std::lock_guard lock(list_mutex_);
      scavenging_.push_back(std::move(*taken));
    }
    {
      const std::lock_guard lock(list_mutex_);
      std::erase_if(scavenging_, [&](const TimedSession& timed) {
        if (timed.session->IsClosed()) {
          log::Debugln("scavenger: session normally closed: {}", timed.local);
          return true;
        }
        if (Now() < timed.expiry) return false;
        timed.session->Close();
        log::Debugln("scavenger: session closed due to ttl: {}", timed.local);
        return true;
      });
    }
    if (!Sleep(ctx, kScavengeEvery)) return;
  }
}

void Client::Close() {
  tasks_.Close();
  std::vector<TimedSession> sessions;
  {
    const std::lock_guard lock(conn_mutex_);
    closed_ = true;
    sessions = std::exchange(muxes_, {});
  }
  {
    const std::lock_guard lock(list_mutex_);
    for (TimedSession& timed : std::exchange(scavenging_, {})) sessions.push_back(std::move(timed));
  }
  if (scavenger_queue_) {
    while (std::optional<TimedSession> queued = scavenger_queue_->TryReceive()) {
      sessions.push_back(std::move(*queued));
    }
  }
  for (const TimedSession& timed : sessions) {
    if (timed.session) timed.session->Close();
  }
}

}  // namespace kestrune::kcptun
