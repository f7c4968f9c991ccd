#include "core/wire/mux/pool.h"

namespace kestrune::mux {
namespace {

constexpr Duration kDialTimeout = 5s;

}  // namespace

SessionPtr Pool::FindSession() {
  const std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [](const SessionPtr& session) {
    return session->IsClosed() || (!session->CanTakeNewRequest() && session->NumStreams() == 0);
  });
  SessionPtr best;
  int streams = 0;
  for (const SessionPtr& session : sessions_) {
    const int count = session->NumStreams();
    if (!session->CanTakeNewRequest() || (best && count >= streams)) continue;
    best = session;
    streams = count;
  }
  const bool capped = limits_.max_connections > 0;
  if (streams == 0 || (capped && std::ssize(sessions_) >= limits_.max_connections)) return best;
  const int threshold =
      !capped && limits_.max_streams > 0 ? limits_.max_streams : limits_.min_streams;
  return streams < threshold ? best : nullptr;
}

Result<StreamPtr> Pool::OpenStream(const Context& ctx, const Open& open) {
  const Context bounded = ctx.WithTimeout(kDialTimeout);
  TRY(choosing_.Lock(bounded));
  const std::lock_guard choosing(choosing_, std::adopt_lock);
  for (bool last_try = false;; last_try = true) {
    SessionPtr session = FindSession();
    if (!session) {
      session = TRY(dial_(bounded));
      const std::lock_guard lock(mutex_);
      sessions_.push_back(session);
    }
    Result<StreamPtr> stream = open(*session);
    if (stream || last_try) return stream;
  }
}

void Pool::Close() {
  const std::lock_guard lock(mutex_);
  for (const SessionPtr& session : std::exchange(sessions_, {})) session->Close();
}

}  // namespace kestrune::mux
