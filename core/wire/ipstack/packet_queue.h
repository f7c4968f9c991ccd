// For devices that queue what arrives in a channel: hands it over in batches.
#pragma once

#include <span>

#include "core/runtime/channel.h"

namespace kestrune::ipstack {

// Waits for the first packet and takes those queued behind it. kErrClosed once the queue is.
inline Result<size_t> ReceivePackets(Channel<Buffer>& queue, std::span<Buffer> packets) {
  Result<Buffer> first = queue.Receive();
  if (!first) return Fail(kErrClosed);
  packets[0] = std::move(*first);
  size_t count = 1;
  while (count < packets.size()) {
    std::optional<Buffer> next = queue.TryReceive();
    if (!next) break;
    packets[count++] = std::move(*next);
  }
  return count;
}

}  // namespace kestrune::ipstack
