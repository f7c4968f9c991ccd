// Shares HTTP transports between XHTTP connections under limits on how many use one at once, how
// often and for how long. Any task may call it.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "core/Corvane/transport/xhttp/client.h"

namespace kestrune::xhttp {

class ReuseManager {
 public:
  // Null without a configuration.
  static Result<std::shared_ptr<ReuseManager>> New(const std::optional<ReuseConfig>& config,
                                                   TransportMaker maker);
  ~ReuseManager() { Close(); }

  // A handle for one connection, which gives the transport back when it is dropped. When every
  // transport is at its limits, a new one is made rather than waited for.
  TransportPtr GetTransport();
  // Closes every transport at once; handles given out earlier stay harmless.
  void Close();

  struct Entry;

 private:
  ReuseManager() = default;
  void CleanUp(TimePoint now);
  std::shared_ptr<Entry> Pick() const;

  int64_t max_concurrency_ = 0, max_connections_ = 0;
  ReuseConfig::EntryLimits limits_;
  TransportMaker maker_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;  // in the order they were made
};

}  // namespace kestrune::xhttp
