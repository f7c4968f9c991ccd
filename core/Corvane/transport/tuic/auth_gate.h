// What a server's connection waits for before it serves anything: the verdict on the client's
// authentication, which is made once, by the first Authenticate or by the time-out. Packets that
// come before it wait in a short queue, in order, and are served or dropped with the verdict.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "core/runtime/sync.h"

namespace kestrune::tuic {

class AuthGate {
 public:
  // Whether this call made the verdict; later ones change nothing.
  bool Decide(bool ok, std::string user = {});
  bool ok() const;
  std::string user() const;

  // Until the verdict, or the context's end: whether the connection may be served.
  bool Wait(const Context& ctx);
  // Runs `work` now when authenticated, with the verdict in order when it is still awaited (a full
  // queue drops it), and never when refused. It must not wait.
  void WhenAuthenticated(std::function<void()> work);

 private:
  static constexpr size_t kMaxQueued = 64;

  mutable std::mutex mutex_;
  bool decided_ = false;
  bool ok_ = false;
  std::string user_;
  std::deque<std::function<void()>> queued_;
  Event verdict_;
};

}  // namespace kestrune::tuic
