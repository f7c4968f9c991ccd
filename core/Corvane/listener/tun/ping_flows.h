// The ping flows of a stack: for each pair of addresses the handler decides once whether its echo
// requests go to the real destination or are answered here, and a forwarded flow keeps its socket
// until it has been quiet for the ICMP time-out. A flow's echoes go one at a time, and one that has
// waited out the time-out for its turn is dropped, and so is one that finds too many others, of
// all flows, waiting for their replies, or too many flows forwarding already. Any task may call;
// Answer waits for the reply.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "core/Corvane/listener/tun/handler.h"

namespace kestrune::tun {

class PingFlows {
 public:
  // The socket through which a new flow's echoes go, or null when the stack answers them itself.
  using Prepare = std::function<Result<std::unique_ptr<platform::EchoSocket>>(
      bool ipv6, const IpAddr& source, const IpAddr& destination)>;

  PingFlows(std::shared_ptr<const Handler> handler, Duration timeout);
  PingFlows(Prepare prepare, Duration timeout) : prepare_(std::move(prepare)), timeout_(timeout) {}

  struct Outcome {
    bool local = false;          // the stack answers it as the destination
    std::optional<Bytes> reply;  // else the destination's reply, when one came
  };
  // `request` is the ICMP echo request message.
  Outcome Answer(bool ipv6, const IpAddr& source, const IpAddr& destination, ByteView request);

 private:
  struct Flow;

  const Prepare prepare_;
  const Duration timeout_;
  std::mutex mutex_;
  // Forwarded echoes waiting for their replies, of every flow, and flows that forward, which
  // count themselves out as they go.
  std::atomic<int> exchanges_ = 0;
  std::atomic<int> forwarded_ = 0;
  std::map<std::pair<IpAddr, IpAddr>, std::shared_ptr<Flow>> flows_;
  TimePoint next_sweep_;
};

}  // namespace kestrune::tun
