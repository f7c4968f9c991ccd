#include "core/Corvane/transport/sudoku/multiplex/dialer.h"

#include "base/text.h"
#include "core/Corvane/transport/sudoku/address.h"
#include "core/Corvane/transport/sudoku/kip.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/preconnect.h"

namespace kestrune::sudoku {
namespace {

constexpr Duration kFirstRetry = 250ms;
constexpr Duration kLastRetry = 5s;
// What the background task gives each session that it makes, as a connection's dial has: its own
// context ends only with the dialer, and a server that took the connection and never answered the
// handshake would hold that making, and every dial waiting for it, for good.
constexpr Duration kMaintainCreateTimeout = 5s;

// A client session takes no streams from the peer, so waiting to accept one is waiting for its
// end.
void WaitForEnd(MuxSession& session) { (void)session.AcceptStream(); }

}  // namespace

Result<StreamPtr> OpenMultiplexedStream(MuxSession& session, const Context& ctx,
                                        std::string_view target) {
  if (session.IsClosed()) return Fail("multiplex session is closed");
  if (Trim(target).empty()) return Fail("target address cannot be empty");
  const Bytes address = TRY(EncodeAddress(target), "encode target address failed");
  TRY(ctx.Check());
  return session.OpenStreamWith(address);
}

Result<std::shared_ptr<MultiplexDialer>> MultiplexDialer::New(BaseDialer dial) {
  if (!dial) return Fail("nil multiplex base dialer");
  return std::make_shared<MultiplexDialer>(std::move(dial));
}

Result<StreamPtr> MultiplexDialer::Dial(const Context& ctx, std::string_view target) {
  Error last(kErrClosed);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const SessionPtr session = TRY(GetOrCreate(ctx));
    Result<StreamPtr> stream = OpenMultiplexedStream(*session, ctx, target);
    if (stream) {
      StartMaintaining();
      return stream;
    }
    // A healthy session: the failure is the stream's own.
    if (!session->IsClosed()) return stream;
    Discard(session);
    last = stream.error();
  }
  return Fail(last.Wrap("multiplex open stream failed"));
}

Result<MultiplexDialer::SessionPtr> MultiplexDialer::GetOrCreate(const Context& ctx) {
  while (true) {
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    if (session_ && !session_->IsClosed()) return session_;
    if (creating_) {
      // A waiter never takes the creator's failure: it finds nothing and creates for itself.
      const std::shared_ptr<Event> created = created_;
      lock.unlock();
      TRY(created->Wait(ctx));
      continue;
    }
    creating_ = true;
    created_ = std::make_shared<Event>();
    const auto creation = std::make_shared<CancelSource>(ctx);
    creation_ = creation;
    lock.unlock();

    Result<SessionPtr> made = Create(creation->context());
    creation->Cancel();

    lock.lock();
    creation_ = nullptr;
    const bool closed = closed_;
    if (made && !closed) {
      session_ = *made;
    } else if (made) {
      (*made)->Close();
    }
    creating_ = false;
    const std::shared_ptr<Event> created = std::exchange(created_, nullptr);
    lock.unlock();
    created->Set();
    if (closed) return Fail(kErrClosed);
    return made;
  }
}

Result<MultiplexDialer::SessionPtr> MultiplexDialer::Create(const Context& ctx) {
  const StreamPtr conn = TRY(dial_(ctx));
  // Ending the context while the session starts closes its connection.
  const CancelHook hook(ctx, [&conn] { conn->Close(); });
  if (Status started = WriteKipMessage(*conn, KipType::kStartMux, {}); !started) {
    conn->Close();
    TRY(ctx.Check());
    return Fail(started.error().Wrap("write mux start failed"));
  }
  // Over an HTTP tunnel, streams opened before the server answers both ways would each wait on it.
  if (auto* tunnel = FindUpstream<TunnelReadyConn>(*conn)) {
    if (Status warm = tunnel->WaitTunnelReady(ctx); !warm) {
      conn->Close();
      return Fail(warm.error().Wrap("warm mux tunnel failed"));
    }
  }
  TRY(ctx.Check());
  return MuxSession::NewClient(conn);
}

void MultiplexDialer::Discard(const SessionPtr& session) {
  const std::lock_guard lock(mutex_);
  if (session_ == session) session_ = nullptr;
}

void MultiplexDialer::StartMaintaining() {
  const std::lock_guard lock(mutex_);
  if (closed_ || maintaining_) return;
  maintaining_ = true;
  const std::weak_ptr<MultiplexDialer> weak = weak_from_this();
  maintainer_.Spawn([weak, ctx = maintainer_.context()] { Maintain(weak, ctx); });
}

// Holds the dialer only while it makes a session, so that dropping it ends the task.
void MultiplexDialer::Maintain(const std::weak_ptr<MultiplexDialer>& weak, const Context& ctx) {
  Duration wait = kFirstRetry;
  while (!ctx.IsDone()) {
    std::shared_ptr<MultiplexDialer> dialer = weak.lock();
    if (!dialer) return;
    const Result<SessionPtr> session = dialer->GetOrCreate(ctx.WithTimeout(kMaintainCreateTimeout));
    if (!session) {
      if (ctx.IsDone() || session.error().Is(kErrClosed)) return;
      if (!Sleep(ctx, wait)) return;
      wait = std::min<Duration>(wait * 2, kLastRetry);
      continue;
    }
    dialer.reset();
    WaitForEnd(**session);
    if (const auto owner = weak.lock()) owner->Discard(*session);
    if (!Sleep(ctx, kFirstRetry)) return;
    wait = kFirstRetry;
  }
}

MultiplexDialer::~MultiplexDialer() {
  if (session_) session_->Close();
}

void MultiplexDialer::Close() {
  SessionPtr session;
  std::shared_ptr<CancelSource> creation;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    session = std::exchange(session_, nullptr);
    creation = creation_;
  }
  maintainer_.Cancel();
  if (creation) creation->Cancel();
  if (session) session->Close();
  maintainer_.Wait();
}

}  // namespace kestrune::sudoku
