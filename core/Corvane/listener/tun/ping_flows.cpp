#include "core/Corvane/listener/tun/ping_flows.h"

#include "core/runtime/blocking.h"
#include "core/runtime/sync.h"

namespace kestrune::tun {

struct PingFlows::Flow {
  Mutex turn;
  bool prepared = false;
  std::unique_ptr<platform::EchoSocket> socket;  // none when answered here
  TimePoint last_packet;
};

PingFlows::Outcome PingFlows::Answer(bool ipv6, const IpAddr& source, const IpAddr& destination,
                                     ByteView request) {
  std::shared_ptr<Flow> flow;
  {
    const std::lock_guard lock(mutex_);
    const TimePoint oldest = Now() - timeout_;
    std::erase_if(flows_, [&](const auto& entry) { return entry.second->last_packet < oldest; });
    std::shared_ptr<Flow>& slot = flows_[{source, destination}];
    if (slot == nullptr) slot = std::make_shared<Flow>();
    slot->last_packet = Now();
    flow = slot;
  }
  const std::lock_guard turn(flow->turn);
  if (!flow->prepared) {
    Result<std::unique_ptr<platform::EchoSocket>> socket =
        handler_->PrepareConnection(ipv6 ? "icmpv6" : "icmp", source, destination);
    if (!socket) {
      const std::lock_guard lock(mutex_);
      flows_.erase({source, destination});
      return {};
    }
    flow->socket = std::move(*socket);
    flow->prepared = true;
  }
  if (flow->socket == nullptr) return {.local = true};
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
  Result<Bytes> reply = RunBlocking([&] { return flow->socket->Exchange(request, limit); });
  if (!reply) return {};
  return {.reply = std::move(*reply)};
}

}  // namespace kestrune::tun
