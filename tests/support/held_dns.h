// A DNS service, installed as the engine's default while it lives, that holds every query until
// it is let go, as an upstream does with names that no cache holds, and counts how many wait.
#pragma once

#include <atomic>
#include <memory>

#include "core/Corvane/component/resolver/service.h"
#include "core/runtime/sync.h"

namespace kestrune::test {

class HeldDns {
 public:
  // A query for "a", type A.
  static constexpr uint8_t kQuery[] = {0xab, 0xcd, 1, 0,   0, 1, 0, 0, 0, 0,
                                       0,    0,    1, 'a', 0, 0, 1, 0, 1};

  HeldDns() { resolver::SetDefaultService(service_); }
  ~HeldDns() { resolver::SetDefaultService(nullptr); }
  HeldDns(const HeldDns&) = delete;
  HeldDns& operator=(const HeldDns&) = delete;

  // Answers every query held and every later one at once.
  void Release() { service_->released.Set(); }
  int UnderWay() const { return service_->under_way; }
  int Most() const { return service_->most; }

 private:
  struct Held : resolver::Service {
    Result<dns::Message> ServeMsg(const Context& ctx, const dns::Message& query) override {
      const int now = ++under_way;
      for (int peak = most.load(); now > peak && !most.compare_exchange_weak(peak, now);) {
      }
      (void)released.Wait(ctx);
      --under_way;
      return query;
    }
    Event released;
    std::atomic<int> under_way = 0;
    std::atomic<int> most = 0;
  };

  const std::shared_ptr<Held> service_ = std::make_shared<Held>();
};

}  // namespace kestrune::test
