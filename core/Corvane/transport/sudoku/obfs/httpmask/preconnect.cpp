#include "core/Corvane/transport/sudoku/obfs/httpmask/preconnect.h"

#include <atomic>

#include "core/runtime/task.h"

namespace kestrune::sudoku {
namespace {

// Slots in use, dialling or ready, across every pool.
std::atomic<size_t>& SlotsInUse() {
  static std::atomic<size_t> slots = 0;
  return slots;
}

bool AcquireSlot() {
  size_t used = SlotsInUse().load();
  while (used < PreconnectPool::kProcessLimit) {
    if (SlotsInUse().compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}

void ReleaseSlot() { --SlotsInUse(); }

}  // namespace

PreconnectPool::~PreconnectPool() { Close(); }

void PreconnectPool::Fill(size_t count) {
  const std::weak_ptr<PreconnectPool> weak = weak_from_this();
  for (size_t i = 0; i < count; ++i) {
    if (!AcquireSlot()) return;
    const bool started = Spawn([weak, dial = dial_, to = to_] {
      Result<StreamPtr> conn = dial(Context().WithTimeout(kFreshFor), to);
      const auto pool = weak.lock();
      if (!conn || !pool) {
        if (conn) (*conn)->Close();
        return ReleaseSlot();
      }
      {
        const std::lock_guard lock(pool->mutex_);
        if (!pool->closed_) {
          pool->ready_.push_back({*conn, Now() + kFreshFor});
        } else {
          (*conn)->Close();
          ReleaseSlot();
          return;
        }
      }
      // Not taken in time, it goes.
      (void)Sleep({}, kFreshFor);
      if (const auto still = weak.lock()) {
        std::deque<Prepared> stale;
        {
          const std::lock_guard lock(still->mutex_);
          while (!still->ready_.empty() && still->ready_.front().expires <= Now()) {
            stale.push_back(std::move(still->ready_.front()));
            still->ready_.pop_front();
          }
        }
        still->Drop(stale);
      }
    });
    if (!started) ReleaseSlot();
  }
}

Result<StreamPtr> PreconnectPool::Take(const Context& ctx) {
  std::deque<Prepared> stale;
  StreamPtr taken;
  {
    const std::lock_guard lock(mutex_);
    while (!ready_.empty()) {
      Prepared next = std::move(ready_.front());
      ready_.pop_front();
      if (next.expires > Now()) {
        taken = std::move(next.conn);
        break;
      }
      stale.push_back(std::move(next));
    }
  }
  Drop(stale);
  if (taken) {
    ReleaseSlot();
    return taken;
  }
  return dial_(ctx, to_);
}

void PreconnectPool::Drop(std::deque<Prepared>& sockets) {
  for (Prepared& socket : sockets) {
    socket.conn->Close();
    ReleaseSlot();
  }
  sockets.clear();
}

void PreconnectPool::Close() {
  std::deque<Prepared> all;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    all.swap(ready_);
  }
  Drop(all);
}

}  // namespace kestrune::sudoku
