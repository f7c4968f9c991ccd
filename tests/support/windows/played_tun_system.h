// A TUN driver, a filtering platform and the IP helper's calls of a test's own, put in place of the
// system's while it lives (PlayTunSystem): they make adapters and take addresses, routes and
// filters that lead nowhere, and write down what they are asked, in order, one line for each run of
// filters that an engine is given. A system whose IPv6 is switched off gives adapters no IPv6
// interface, and refuses them IPv6 addresses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::test {

class PlayedTunSystem {
 public:
  enum class Ipv6 { kOn, kOff };

  explicit PlayedTunSystem(Ipv6 ipv6 = Ipv6::kOn);
  ~PlayedTunSystem();
  PlayedTunSystem(const PlayedTunSystem&) = delete;
  PlayedTunSystem& operator=(const PlayedTunSystem&) = delete;

  // As "adapter 1 created", "address 198.18.0.1/30 added", "filters 1 opened", "filters 1 added",
  // "filters 1 closed", "adapter 1 closed", counted from 1 in the order in which each was made.
  const std::vector<std::string>& calls() const;
  // Of every engine.
  int filters_added() const;
  // Called with each line of calls() as it is written, on the task that made the call, for a test
  // that looks at what else holds at that moment.
  void WhenCalled(std::function<void(const std::string&)> see);
  // From then on the driver's calls that take and give packets are written down too, as "adapter 1
  // reads" and "adapter 1 writes", and a write finds room for its packet.
  void WatchPackets();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::test
