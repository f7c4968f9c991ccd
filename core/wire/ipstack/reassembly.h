// Puts fragmented IPv4 and IPv6 datagrams back together, within a bound on the bytes held and on
// the time a datagram may take to arrive whole.
#pragma once

#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "core/wire/ipstack/packet.h"

namespace kestrune::ipstack {

class Reassembler {
 public:
  Reassembler(size_t limit, Duration timeout) : limit_(limit), timeout_(timeout) {}

  // The payload of the whole datagram once this fragment completes it. A fragment that overlaps
  // another drops its datagram, and for IPv6 every fragment of it that comes later until it
  // would have timed out; one that would pass the bound, in bytes or in pieces held, is dropped
  // itself.
  std::optional<Buffer> Add(const IpPacket& fragment, TimePoint now);
  // Forgets datagrams that have waited too long.
  void Expire(TimePoint now);
  size_t bytes() const { return bytes_; }
  size_t dropped() const { return dropped_; }

 private:
  using Key = std::tuple<IpAddr, IpAddr, uint8_t, uint32_t>;
  struct Datagram {
    std::map<size_t, Buffer> pieces;  // by offset
    size_t bytes = 0;
    size_t total = 0;  // known once the last fragment is in
    TimePoint started;
    // Dropped for an overlap: it holds no pieces, and counts as one held.
    bool dropped = false;
  };

  void Forget(std::map<Key, Datagram>::iterator it);
  void Drop(std::map<Key, Datagram>::iterator it);

  const size_t limit_;
  const Duration timeout_;
  std::map<Key, Datagram> datagrams_;
  size_t bytes_ = 0;
  size_t pieces_ = 0;
  size_t dropped_ = 0;
};

}  // namespace kestrune::ipstack
