/*
 * Sends batches one reply at a time, for ways back that don't override it.
 */
#include "core/Corvane/constant/tunnel.h"

namespace kestrune {

Status WriteBacker::WriteBackBatch(std::span<const Reply> replies) {
  Status first = {};
  for (const Reply& reply : replies) {
    Status sent = WriteBack(reply.payload, reply.from);
    // Later failures are dropped.
    if (!sent && first) first = std::move(sent);
  }
  return first;
}

}  // namespace kestrune
