#include "core/Corvane/transport/tuic/auth_gate.h"

namespace kestrune::tuic {

bool AuthGate::Decide(bool ok, std::string user) {
  std::deque<std::function<void()>> queued;
  {
    const std::lock_guard lock(mutex_);
    if (decided_) return false;
    decided_ = true;
    ok_ = ok;
    user_ = std::move(user);
    queued.swap(queued_);
  }
  verdict_.Set();
  if (ok) {
    for (const auto& work : queued) work();
  }
  return true;
}

bool AuthGate::ok() const {
  const std::lock_guard lock(mutex_);
  return ok_;
}

std::string AuthGate::user() const {
  const std::lock_guard lock(mutex_);
  return user_;
}

bool AuthGate::Wait(const Context& ctx) {
  if (!verdict_.Wait(ctx)) return false;
  return ok();
}

void AuthGate::WhenAuthenticated(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    if (decided_ && !ok_) return;
    if (!decided_) {
      if (queued_.size() < kMaxQueued) queued_.push_back(std::move(work));
      return;
    }
  }
  work();
}

}  // namespace kestrune::tuic
