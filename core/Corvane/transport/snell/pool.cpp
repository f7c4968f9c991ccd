#include "core/Corvane/transport/snell/pool.h"

#include <atomic>

#include "core/runtime/socket.h"
#include "platform/socket.h"

namespace kestrune::snell {

// One request on a pooled connection. It goes back only when its request was written, the client
// ended its side with the empty frame, and the server had ended its side before Close.
class PoolConn final : public StreamLayerOver<Conn> {
 public:
  PoolConn(ConnPtr conn, std::shared_ptr<Pool> pool)
      : StreamLayerOver(std::move(conn)), pool_(std::move(pool)) {}
  ~PoolConn() override { Close(); }

  void MarkReusable() {
    int expected = kFresh;
    state_.compare_exchange_strong(expected, kReusable);
  }

  Result<size_t> Read(MutableBytes buffer) override {
    Result<size_t> read = inner_->Read(buffer);
    if (!read && read.error().Is(kErrZeroChunk)) {
      peer_closed_ = true;
      return Fail(kErrEof);
    }
    return read;
  }
  // Counted, so that Close, which may come from another task, says no farewell over a write.
  Status Write(ByteView bytes) override {
    {
      const std::lock_guard lock(writes_mutex_);
      if (closing_) return Fail(kErrClosed);
      ++writes_;
    }
    const Status written = inner_->Write(bytes);
    const std::lock_guard lock(writes_mutex_);
    --writes_;
    return written;
  }
  Status WaitReadable() override { return inner_->WaitReadable(); }

  // The empty frame is counted as a write too, from before its turn.
  Status CloseWrite() override {
    {
      const std::lock_guard lock(writes_mutex_);
      ++writes_;
    }
    std::call_once(close_write_once_, [this] {
      if (state_.exchange(kWriteClosed) == kReusable) {
        reusable_ = true;
        close_write_ = inner_->Write({});
      } else {
        inner_->Close();
      }
    });
    const std::lock_guard lock(writes_mutex_);
    --writes_;
    return close_write_;
  }

  // A write under way ends the connection rather than go on beside the empty frame, whose sealing
  // would share its nonces and its bytes on the wire.
  void Close() override {
    std::call_once(close_once_, [this] {
      bool writing = false;
      {
        const std::lock_guard lock(writes_mutex_);
        closing_ = true;
        writing = writes_ > 0;
      }
      if (writing) return inner_->Close();
      const Status closed = CloseWrite();
      if (!closed || !reusable_ || !peer_closed_) {
        inner_->Close();
        return;
      }
      inner_->SetReadDeadline(kNoDeadline);
      inner_->ExpectReply();
      pool_->Put(inner_);
    });
  }
  // A request that broke sends no empty frame, which the server would take for the whole of it,
  // and takes the connection with it, into no pool.
  void Abort() override {
    std::call_once(close_once_, [this] {
      {
        const std::lock_guard lock(writes_mutex_);
        closing_ = true;
      }
      inner_->Abort();
    });
  }

 private:
  enum : int { kFresh, kReusable, kWriteClosed };
  const std::shared_ptr<Pool> pool_;
  std::atomic<int> state_{kFresh};
  std::atomic<bool> peer_closed_{false};
  std::once_flag close_write_once_;
  std::once_flag close_once_;
  bool reusable_ = false;
  Status close_write_;
  std::mutex writes_mutex_;
  int writes_ = 0;
  bool closing_ = false;
};

std::shared_ptr<Pool> Pool::New(Factory factory) {
  return std::shared_ptr<Pool>(new Pool(std::move(factory)));
}

namespace {

// Whether the server has ended an idle connection, or sent on it what no idle one may hold, as far
// as the system has seen. Over anything but a socket, nothing tells.
bool HasEnded(Stream& conn) {
  SocketStream* const socket = FindUpstream<SocketStream>(conn);
  return socket != nullptr && !platform::Probe(socket->handle()).would_block;
}

}  // namespace

Result<StreamPtr> Pool::Get(const Context& ctx) {
  ConnPtr conn;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    const TimePoint now = Now();
    while (!idle_.empty() && !conn) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (std::chrono::duration_cast<std::chrono::milliseconds>(now - idle.since) > kMaxIdle ||
          HasEnded(*idle.conn)) {
        idle.conn->Close();
      } else {
        conn = std::move(idle.conn);
      }
    }
  }
  if (!conn) {
    // The dial keeps what the caller's context carries, such as the proxies that it already goes
    // through, by which a `dialer-proxy` that leads back here is found.
    CancelSource dial(ctx.WithoutCancel().WithDeadline(ctx.deadline()));
    const CancelHook closing(cancel_.context(), [&dial] { dial.Cancel(); });
    conn = TRY(factory_(dial.context()));
  }
  return std::make_shared<PoolConn>(std::move(conn), shared_from_this());
}

void Pool::Put(ConnPtr conn) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && idle_.size() < kCapacity) {
      idle_.push_back({std::move(conn), Now()});
      return;
    }
  }
  conn->Close();
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
  }
  cancel_.Cancel();
  for (Idle& entry : idle) entry.conn->Close();
}

size_t Pool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void MarkReusable(Stream& stream) {
  if (auto* pooled = dynamic_cast<PoolConn*>(&stream)) pooled->MarkReusable();
}

}  // namespace kestrune::snell
