#include "core/Corvane/transport/tuic/client_core.h"

#include "core/Corvane/log/log.h"

namespace kestrune::tuic {

namespace {
constexpr Duration kReturnDelay = std::chrono::seconds(5);
}

Result<uint32_t> Session::AddInbox(PacketInboxPtr inbox, uint64_t ids,
                                   const std::function<uint32_t()>& draw) {
  const std::lock_guard lock(mutex_);
  // Else no draw would ever find one free.
  if (inboxes_.size() >= ids) return Fail(kErrNoAssociationId);
  for (;;) {
    const uint32_t id = draw();
    if (inboxes_.try_emplace(id, inbox).second) return id;
  }
}

void Session::RemoveInbox(uint32_t id) {
  const std::lock_guard lock(mutex_);
  inboxes_.erase(id);
}

bool Session::Deliver(uint32_t id, ByteView packet) {
  PacketInboxPtr inbox;
  {
    const std::lock_guard lock(mutex_);
    const auto found = inboxes_.find(id);
    if (found == inboxes_.end()) return false;
    inbox = found->second;
  }
  return static_cast<bool>(inbox->Put(packet, {}));
}

void Session::CloseInboxes() {
  std::unordered_map<uint32_t, PacketInboxPtr> gone;
  {
    const std::lock_guard lock(mutex_);
    gone.swap(inboxes_);
  }
  for (const auto& [id, inbox] : gone) inbox->Close();
}

std::shared_ptr<ClientCore> ClientCore::New(Settings settings) {
  std::shared_ptr<ClientCore> core(new ClientCore(std::move(settings)));
  core->returns_timer_ = std::make_unique<Timer>([weak = std::weak_ptr<ClientCore>(core)] {
    if (const auto self = weak.lock()) self->ReturnDue();
  });
  log::Debugln("New {} Client at {}", core->settings_.name, fmt::ptr(core.get()));
  return core;
}

ClientCore::~ClientCore() {
  log::Debugln("Close {} Client at {}", settings_.name, fmt::ptr(this));
  if (current_) {
    current_->connection->CloseWithError(kCodeClientClosed, kReasonClientClosed);
    current_->CloseInboxes();
  }
}

Result<SessionPtr> ClientCore::Get(const Context& ctx) {
  TRY(conn_mutex_.Lock(ctx));
  const std::lock_guard held(conn_mutex_, std::adopt_lock);
  if (current_ && !current_->connection->Reason()) return current_;
  if (current_) ForceCloseLocked(current_, "tuic: connection is over");
  quic::ConnectionPtr connection = TRY(settings_.dial(ctx));
  auto session = std::make_shared<Session>(std::move(connection));
  settings_.start(session);
  SetCurrent(session);
  return session;
}

Status ClientCore::Take(Session& session) {
  // A limit of 1 would allow nothing at all: one stream is always allowed.
  const int64_t count = session.open_streams.fetch_add(1) + 1;
  if (count >= settings_.max_open_streams && count > 1) {
    --session.open_streams;
    return Fail(kErrTooManyOpenStreams);
  }
  return {};
}

void ClientCore::GiveBack(const SessionPtr& session) {
  if (session->open_streams.fetch_sub(1) - 1 == 0 && closed_) {
    ForceClose(session, kReasonClientClosed);
  }
}

void ClientCore::GiveBackLater(const SessionPtr& session) {
  const std::lock_guard lock(returns_mutex_);
  returns_.emplace_back(After(kReturnDelay), session);
  if (returns_.size() == 1) returns_timer_->Reset(kReturnDelay);
}

void ClientCore::ReturnDue() {
  std::vector<SessionPtr> due;
  {
    const std::lock_guard lock(returns_mutex_);
    const TimePoint now = Now();
    while (!returns_.empty() && returns_.front().first <= now) {
      due.push_back(std::move(returns_.front().second));
      returns_.pop_front();
    }
    if (!returns_.empty()) {
      returns_timer_->Reset(std::max<Duration>(returns_.front().first - now, Duration(0)));
    }
  }
  for (const SessionPtr& session : due) GiveBack(session);
}

void ClientCore::Check(const SessionPtr& session, const Status& status) {
  if (status || !session->connection->Reason()) return;
  ForceClose(session, status.error().text());
}

void ClientCore::ForceClose(const SessionPtr& session, std::string_view reason) {
  const std::lock_guard held(conn_mutex_);
  ForceCloseLocked(session, reason);
}

void ClientCore::ForceCloseLocked(SessionPtr session, std::string_view reason) {
  if (session == current_) SetCurrent(nullptr);
  session->connection->CloseWithError(kCodeClientClosed, reason);
  session->CloseInboxes();
}

void ClientCore::Close() {
  closed_ = true;
  const std::lock_guard held(conn_mutex_);
  if (current_ && current_->open_streams == 0) ForceCloseLocked(current_, kReasonClientClosed);
}

int64_t ClientCore::OpenStreams() const {
  // Without the dialling lock: a count that is a moment old does for choosing a client.
  const std::lock_guard lock(current_lock_);
  return current_ ? current_->open_streams.load() : 0;
}

void ClientCore::SetCurrent(SessionPtr session) {
  const std::lock_guard lock(current_lock_);
  current_ = std::move(session);
}

}  // namespace kestrune::tuic
