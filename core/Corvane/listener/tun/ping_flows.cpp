#include "core/Corvane/listener/tun/ping_flows.h"

#include "base/scope_exit.h"
#include "core/runtime/blocking.h"
#include "core/runtime/sync.h"

namespace kestrune::tun {
namespace {

// An echo to a destination that never answers holds a thread of the blocking pool, which has 64,
// for the whole time-out: a sweep of a network would take them all, and the files, the system
// resolver and all else that runs there would wait behind it. Echoes beyond these are dropped.
constexpr int kMaxExchanges = 16;
// A forwarded flow holds a descriptor until it has been quiet for the time-out: without a bound, a
// sweep of a large network would take one for each address.
constexpr int kMaxForwardedFlows = 1024;

}  // namespace

struct PingFlows::Flow {
  ~Flow() {
    if (forwarded != nullptr) --*forwarded;
  }

  Mutex turn;
  bool prepared = false;
  std::unique_ptr<platform::EchoSocket> socket;  // none when answered here
  std::atomic<int>* forwarded = nullptr;         // counts this flow while it has a socket
  TimePoint last_packet;
};

PingFlows::PingFlows(std::shared_ptr<const Handler> handler, Duration timeout)
    : PingFlows(
          // A ping is of network "icmp" whatever its family.
          [handler = std::move(handler)](bool, const IpAddr& source, const IpAddr& destination) {
            return handler->PrepareConnection("icmp", source, destination);
          },
          timeout) {}

PingFlows::Outcome PingFlows::Answer(bool ipv6, const IpAddr& source, const IpAddr& destination,
                                     ByteView request) {
  const TimePoint arrived = Now();
  std::shared_ptr<Flow> flow;
  {
    const std::lock_guard lock(mutex_);
    const TimePoint now = Now();
    const TimePoint oldest = now - timeout_;
    // Once a time-out: a sweep at every echo made pings to many addresses cost the square of
    // their number.
    if (now >= next_sweep_) {
      std::erase_if(flows_, [&](const auto& entry) { return entry.second->last_packet < oldest; });
      next_sweep_ = now + timeout_;
    }
    std::shared_ptr<Flow>& slot = flows_[{source, destination}];
    if (slot == nullptr || slot->last_packet < oldest) slot = std::make_shared<Flow>();
    slot->last_packet = now;
    flow = slot;
  }
  const std::lock_guard turn(flow->turn);
  // Its pinger has given up on it by now. Were it sent, the echoes to a destination that never
  // answers would queue one more for each time-out that the one in front of them takes.
  if (Now() - arrived > timeout_) return {};
  if (!flow->prepared) {
    Result<std::unique_ptr<platform::EchoSocket>> socket = prepare_(ipv6, source, destination);
    if (!socket) {
      const std::lock_guard lock(mutex_);
      flows_.erase({source, destination});
      return {};
    }
    if (*socket != nullptr && forwarded_.fetch_add(1) >= kMaxForwardedFlows) {
      --forwarded_;
      const std::lock_guard lock(mutex_);
      flows_.erase({source, destination});
      return {};
    }
    flow->socket = std::move(*socket);
    if (flow->socket != nullptr) flow->forwarded = &forwarded_;
    flow->prepared = true;
  }
  if (flow->socket == nullptr) return {.local = true};
  if (exchanges_.fetch_add(1) >= kMaxExchanges) {
    --exchanges_;
    return {};
  }
  const ScopeExit exchanged([this] { --exchanges_; });
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
  Result<Bytes> reply = RunBlocking([&] { return flow->socket->Exchange(request, limit); });
  if (!reply) return {};
  return {.reply = std::move(*reply)};
}

}  // namespace kestrune::tun
