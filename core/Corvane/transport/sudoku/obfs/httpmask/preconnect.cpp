#include "core/Corvane/transport/sudoku/obfs/httpmask/preconnect.h"

#include <atomic>

#include "core/runtime/task.h"
#include "core/wire/tls/client.h"

namespace kestrune::sudoku {
namespace {

constexpr Duration kTlsDialTimeout = 10s;
constexpr Duration kMaintainTick = 500ms;

}  // namespace

PreconnectLimiter& PreconnectLimiter::Process() {
  static PreconnectLimiter limiter(kProcessSlots);
  return limiter;
}

std::function<void()> PreconnectLimiter::Acquire() {
  {
    const std::lock_guard lock(mutex_);
    if (used_ >= slots_) return nullptr;
    ++used_;
  }
  return [this, freed = std::make_shared<std::atomic<bool>>(false)] {
    if (freed->exchange(true)) return;
    const std::lock_guard lock(mutex_);
    --used_;
  };
}

PreparedConnPool::~PreparedConnPool() { Close(); }

void PreparedConnPool::ChangedLocked() { changed_.NotifyAll(); }

void PreparedConnPool::Fill(const Context& ctx, size_t target, DialFunction dial,
                            std::function<void()> done) {
  size_t count;
  {
    const std::lock_guard lock(mutex_);
    const size_t have = ready_.size() + pending_;
    if (closed_ || target <= have) {
      count = 0;
    } else {
      count = target - have;
      pending_ += count;
      ChangedLocked();
    }
  }
  if (count == 0) {
    if (done) done();
    return;
  }
  // The last of the dials to finish runs `done`.
  const auto left = std::make_shared<std::atomic<size_t>>(count);
  const auto finish = [left, done] {
    if (left->fetch_sub(1) == 1 && done) done();
  };
  const std::weak_ptr<PreparedConnPool> weak = weak_from_this();
  for (size_t i = 0; i < count; ++i) {
    auto one = [weak, ctx, dial, finish, &limiter = limiter_] {
      std::function<void()> release = limiter.Acquire();
      if (!release) {
        // Skipped, which counts as finished at once.
        if (const auto pool = weak.lock()) {
          const std::lock_guard lock(pool->mutex_);
          --pool->pending_;
          pool->ChangedLocked();
        }
        return finish();
      }
      Result<StreamPtr> conn = dial(ctx);
      const auto pool = weak.lock();
      if (!pool) {
        if (conn && *conn) (*conn)->Close();
        release();
        return finish();
      }
      const TimePoint expires = Now() + kFreshFor;
      bool kept = false;
      {
        const std::lock_guard lock(pool->mutex_);
        --pool->pending_;
        if (conn && *conn && !pool->closed_) {
          pool->ready_.push_back({*conn, expires, release});
          kept = true;
        }
        pool->ChangedLocked();
      }
      if (kept) {
        // The pool is not held while the socket waits out its time. Where no task can be had, the
        // socket goes stale unwatched, and Take closes it.
        (void)pool->watchers_.Spawn(
            [weak, conn = *conn, expires, closing = pool->watchers_.context()] {
              if (const Duration left = expires - Now(); left > Duration::zero()) {
                if (!Sleep(closing, left)) return;
              }
              if (const auto still = weak.lock()) still->Expire(conn);
            });
      } else {
        if (conn && *conn) (*conn)->Close();
        release();
      }
      finish();
    };
    if (!Spawn(std::move(one))) {
      {
        const std::lock_guard lock(mutex_);
        --pending_;
        ChangedLocked();
      }
      finish();
    }
  }
}

Result<StreamPtr> PreparedConnPool::Take(const Context& ctx) {
  while (true) {
    Prepared next;
    {
      std::unique_lock lock(mutex_);
      TRY(changed_.Wait(lock, ctx, [&] { return !ready_.empty() || pending_ == 0 || closed_; }));
      if (ready_.empty()) return StreamPtr();
      next = std::move(ready_.front());
      ready_.pop_front();
      refill_ = true;
      ChangedLocked();
    }
    next.release();
    if (Now() < next.expires) return next.conn;
    next.conn->Close();
  }
}

Status PreparedConnPool::WaitReady(const Context& ctx, const Context& stop, size_t count) {
  CancelSource either(ctx);
  const CancelHook stopped(stop, [&either] { either.Cancel(); });
  std::unique_lock lock(mutex_);
  const Status waited = changed_.Wait(
      lock, either.context(), [&] { return stop.IsDone() || closed_ || ready_.size() >= count; });
  if (!stop.IsDone() && !closed_ && ready_.size() >= count) return {};
  if (!waited && !stop.IsDone()) return waited;
  TRY(ctx.Check());
  return Fail(kErrClosed);
}

bool PreparedConnPool::WaitRefill(const Context& ctx, Duration tick) {
  std::unique_lock lock(mutex_);
  // The tick's end or a cancellation ends the wait as well, whatever the call gives.
  (void)changed_.Wait(lock, ctx.WithTimeout(tick), [this] { return refill_; });
  return std::exchange(refill_, false);
}

void PreparedConnPool::Expire(const StreamPtr& conn) {
  Prepared gone;
  {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(ready_.begin(), ready_.end(),
                                    [&](const Prepared& entry) { return entry.conn == conn; });
    if (found == ready_.end()) return;
    gone = std::move(*found);
    ready_.erase(found);
    refill_ = true;
    ChangedLocked();
  }
  gone.release();
  gone.conn->Close();
}

void PreparedConnPool::Close() {
  std::deque<Prepared> all;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    all.swap(ready_);
    ChangedLocked();
  }
  watchers_.Cancel();
  for (Prepared& entry : all) {
    entry.release();
    entry.conn->Close();
  }
}

PreconnectDialer::PreconnectDialer(NetAddr url_host, NetAddr dial_addr, std::string server_name,
                                   tls::ClientConfig tls, RawDial dial)
    : url_host_(std::move(url_host)),
      dial_addr_(std::move(dial_addr)),
      server_name_(std::move(server_name)),
      tls_(std::move(tls)),
      dial_(std::move(dial)) {}

PreparedConnPool::DialFunction PreconnectDialer::FillDial(bool tls) {
  return [self = shared_from_this(), tls](const Context& ctx) {
    return tls ? self->DialTLSFresh(ctx, self->url_host_) : self->DialFresh(ctx, self->url_host_);
  };
}

std::function<void()> PreconnectDialer::Preconnect(const Context& ctx, bool tls, size_t count) {
  const TimePoint deadline = std::min(ctx.deadline(), After(PreparedConnPool::kFreshFor));
  const auto source = std::make_shared<CancelSource>(Context().WithDeadline(deadline));
  const auto stop = [source] { source->Cancel(); };
  pool_->Fill(source->context(), count, FillDial(tls), stop);
  return stop;
}

void PreconnectDialer::MaintainPreconnect(const Context& ctx, bool tls, size_t target) {
  while (!ctx.IsDone()) {
    pool_->Fill(ctx, target, FillDial(tls));
    (void)pool_->WaitRefill(ctx, kMaintainTick);
  }
}

Result<StreamPtr> PreconnectDialer::FromPool(const Context& ctx, const NetAddr& address, bool tls) {
  if (address == url_host_) {
    if (StreamPtr taken = TRY(pool_->Take(ctx))) return taken;
  }
  return tls ? DialTLSFresh(ctx, address) : DialFresh(ctx, address);
}

Result<StreamPtr> PreconnectDialer::DialContext(const Context& ctx, const NetAddr& address) {
  return FromPool(ctx, address, false);
}

Result<StreamPtr> PreconnectDialer::DialTLSContext(const Context& ctx, const NetAddr& address) {
  return FromPool(ctx, address, true);
}

Result<StreamPtr> PreconnectDialer::DialFresh(const Context& ctx, const NetAddr& address) {
  return dial_(ctx, address == url_host_ ? dial_addr_ : address);
}

Result<StreamPtr> PreconnectDialer::DialTLSFresh(const Context& ctx, const NetAddr& address) {
  const Context bounded = ctx.WithTimeout(kTlsDialTimeout);
  tls::ClientConfig config = tls_;
  if (address == url_host_) config.server_name = server_name_;
  const StreamPtr raw = TRY(DialFresh(bounded, address));
  Result<tls::ConnPtr> conn = tls::Client(bounded, raw, config);
  if (!conn) {
    raw->Close();
    return Fail(conn.error());
  }
  return StreamPtr(*conn);
}

Status TunnelReadiness::Wait(const Context& ctx, Event& closed,
                             const std::function<Error()>& cause) {
  for (Event* side : {&pull_, &push_}) {
    const size_t first = TRY(WaitAny(ctx, {side, &closed}));
    if (first == 1) return Fail(cause());
  }
  return {};
}

}  // namespace kestrune::sudoku
