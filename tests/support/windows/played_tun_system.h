// A TUN driver and a filtering platform of a test's own, put in place of the system's while it
// lives (PlayTunSystem): they make adapters and take filters that lead nowhere, and write down what
// they are asked, in order, one line for each run of filters that an engine is given.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrune::test {

class PlayedTunSystem {
 public:
  PlayedTunSystem();
  ~PlayedTunSystem();
  PlayedTunSystem(const PlayedTunSystem&) = delete;
  PlayedTunSystem& operator=(const PlayedTunSystem&) = delete;

  // As "adapter 1 created", "filters 1 opened", "filters 1 added", "filters 1 closed",
  // "adapter 1 closed", counted from 1 in the order in which each was made.
  const std::vector<std::string>& calls() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::test
