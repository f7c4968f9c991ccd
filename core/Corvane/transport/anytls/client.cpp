#include "core/Corvane/transport/anytls/client.h"

#include "core/runtime/pipe.h"
#include "core/runtime/retried_stream.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::anytls {
namespace {

constexpr Duration kShortestInterval = 5s;
constexpr Duration kDefaultInterval = 30s;
// For the new session of a stream that goes once more, which has no deadline of its own.
constexpr Duration kReopenTimeout = 10s;

Duration AtLeast(Duration duration) {
  return duration <= kShortestInterval ? kDefaultInterval : duration;
}

}  // namespace

std::shared_ptr<SessionClient> SessionClient::New(DialOutFunc dial, PaddingHolderPtr padding,
                                                  PoolOptions options) {
  options.idle_session_check_interval = AtLeast(options.idle_session_check_interval);
  options.idle_session_timeout = AtLeast(options.idle_session_timeout);
  return std::shared_ptr<SessionClient>(
      new SessionClient(std::move(dial), std::move(padding), options));
}

// Only once there are sessions to look after, so that a client never used runs nothing.
void SessionClient::StartCleanUp() {
  {
    std::lock_guard lock(mutex_);
    if (options_.disable_reuse || std::exchange(clean_up_started_, true)) return;
  }
  tasks_.Spawn([weak = weak_from_this(), ctx = tasks_.context(),
                interval = options_.idle_session_check_interval,
                timeout = options_.idle_session_timeout] {
    while (Sleep(ctx, interval)) {
      const std::shared_ptr<SessionClient> client = weak.lock();
      if (!client) return;
      client->CleanUpIdle(Now() - timeout);
    }
  });
}

SessionClient::SessionClient(DialOutFunc dial, PaddingHolderPtr padding, PoolOptions options)
    : dial_(std::move(dial)), padding_(std::move(padding)), options_(options) {}

SessionClient::~SessionClient() { Close(); }

Result<AnyStreamPtr> SessionClient::CreateStream(const Context& ctx, bool reuse) {
  SessionPtr session;
  Result<AnyStreamPtr> stream = Fail(kErrClosedPipe);
  // An idle session that has ended meanwhile, as a server that closes ends them, has sent nothing
  // of the stream: the next one is taken, and in the end a new one.
  while (!stream) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(kErrClosedPipe);
    }
    session = options_.disable_reuse || !reuse ? nullptr : TakeIdle();
    const bool idle = session != nullptr;
    if (!idle) {
      Result<SessionPtr> created = CreateSession(ctx);
      if (!created) return Fail("failed to create session: {}", created.error());
      session = std::move(*created);
      StartCleanUp();
    }
    stream = session->OpenStream();
    if (stream) break;
    (void)session->Close();
    if (!idle) return Fail("failed to create stream: {}", stream.error());
  }
  (*stream)->SetDieHook([weak = weak_from_this(), session] {
    const std::shared_ptr<SessionClient> client = weak.lock();
    if (session->IsClosed()) return;
    if (client) return client->GiveBack(session);
    (void)session->Close();
  });
  return stream;
}

void SessionClient::GiveBack(const SessionPtr& session) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && !options_.disable_reuse) {
      session->idle_since = Now();
      idle_[~session->seq] = session;
      return;
    }
  }
  (void)session->Close();
}

SessionPtr SessionClient::TakeIdle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  SessionPtr session = std::move(idle_.begin()->second);
  idle_.erase(idle_.begin());
  return session;
}

Result<SessionPtr> SessionClient::CreateSession(const Context& ctx) {
  StreamPtr conn = TRY(dial_(ctx));
  SessionPtr session = Session::NewClient(std::move(conn), padding_);
  std::lock_guard lock(mutex_);
  session->seq = ++session_counter_;
  session->SetDieHook([weak = weak_from_this(), seq = session->seq] {
    const std::shared_ptr<SessionClient> client = weak.lock();
    if (!client) return;
    std::lock_guard lock(client->mutex_);
    client->idle_.erase(~seq);
    client->sessions_.erase(seq);
  });
  if (closed_) {
    // Closed while dialling: this session is the caller's to close.
    return session;
  }
  sessions_[session->seq] = session;
  return session;
}

void SessionClient::CleanUpIdle(TimePoint expiry) {
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lock(mutex_);
    int kept = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      const SessionPtr& session = it->second;
      if (session->idle_since >= expiry) {
        ++kept;
        ++it;
      } else if (kept < options_.min_idle_session) {
        session->idle_since = Now();
        ++kept;
        ++it;
      } else {
        expired.push_back(std::move(it->second));
        it = idle_.erase(it);
      }
    }
  }
  for (const SessionPtr& session : expired) (void)session->Close();
}

size_t SessionClient::CountIdle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void SessionClient::Close() {
  std::map<uint64_t, SessionPtr> sessions;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    sessions = std::exchange(sessions_, {});
    idle_.clear();
  }
  tasks_.Cancel();
  for (const auto& [seq, session] : sessions) (void)session->Close();
}

Bytes OpeningBlock(const std::array<uint8_t, 32>& password_sha256, const PaddingFactory& scheme) {
  const std::vector<int64_t> sizes = scheme.GenerateRecordPayloadSizes(0);
  const size_t padding = !sizes.empty() && sizes[0] > 0
                             ? static_cast<size_t>(std::min(sizes[0], kMaxOpeningPadding))
                             : 0;
  ByteWriter block;
  block.Put(password_sha256).U16(static_cast<uint16_t>(padding)).Zeros(padding);
  return block.Take();
}

Client::Client(std::string_view password, DialOutFunc dial, PoolOptions options)
    : password_sha256_(crypto::Sha256(AsBytes(password))), dial_(std::move(dial)) {
  sessions_ =
      SessionClient::New([this](const Context& ctx) { return DialOut(ctx); }, padding_, options);
}

Client::~Client() { Close(); }

Result<StreamPtr> Client::DialOut(const Context& ctx) const {
  StreamPtr conn = TRY(dial_(ctx));
  const Bytes block = OpeningBlock(password_sha256_, *padding_->Load());
  const Status written = SetupContextForConn(ctx, *conn, [&] { return conn->Write(block); });
  if (!written) {
    conn->Close();
    return Fail(written.error());
  }
  return conn;
}

Result<AnyStreamPtr> Client::OpenProxy(SessionClient& sessions, const Context& ctx,
                                       const socks5::Addr& address, bool reuse) {
  const AnyStreamPtr stream = TRY(sessions.CreateStream(ctx, reuse));
  const Status written = stream->Write(address.bytes());
  if (!written) {
    stream->Close();
    return Fail(written.error());
  }
  return stream;
}

Result<StreamPtr> Client::CreateProxy(const Context& ctx, const NetAddr& destination) {
  const socks5::Addr address = TRY(socks5::Addr::From(destination));
  AnyStreamPtr stream = TRY(OpenProxy(*sessions_, ctx, address, /*reuse=*/true));
  // The first stream of its session, which nobody had used before.
  if (stream->id() == 1) return stream;
  auto reopen = [sessions = sessions_, address]() -> Result<StreamPtr> {
    return TRY(OpenProxy(*sessions, Context().WithTimeout(kReopenTimeout), address, false));
  };
  const auto unanswered = [](const StreamPtr& failed, const Error&) {
    return static_cast<const AnyStream&>(*failed).Unanswered();
  };
  return NewRetriedStream(std::move(stream), std::move(reopen), unanswered);
}

void Client::Close() { sessions_->Close(); }

}  // namespace kestrune::anytls
