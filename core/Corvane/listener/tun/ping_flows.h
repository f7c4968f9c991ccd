// The ping flows of a stack: for each pair of addresses the handler decides once whether its echo
// requests go to the real destination or are answered here, and a forwarded flow keeps its socket
// until it has been quiet for the ICMP time-out. Any task may call; Answer waits for the reply.
#pragma once

#include <map>
#include <mutex>

#include "core/Corvane/listener/tun/handler.h"

namespace kestrune::tun {

class PingFlows {
 public:
  PingFlows(std::shared_ptr<const Handler> handler, Duration timeout)
      : handler_(std::move(handler)), timeout_(timeout) {}

  struct Outcome {
    bool local = false;          // the stack answers it as the destination
    std::optional<Bytes> reply;  // else the destination's reply, when one came
  };
  // `request` is the ICMP echo request message.
  Outcome Answer(bool ipv6, const IpAddr& source, const IpAddr& destination, ByteView request);

 private:
  struct Flow;

  const std::shared_ptr<const Handler> handler_;
  const Duration timeout_;
  std::mutex mutex_;
  std::map<std::pair<IpAddr, IpAddr>, std::shared_ptr<Flow>> flows_;
};

}  // namespace kestrune::tun
