// Datagrams that overtake each other on their way to a UDP server and back, which nftables can't
// arrange by itself. The relay passes on what a client sends it to the server, from a socket of
// its own for each of the client's sockets, as a NAT does, and the server's replies back; it holds
// some datagrams back for a while, each way, so that those that come after them go first. It may
// also lose and double datagrams, where no nftables filters a path of its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "base/address.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"

namespace kestrune::test {

class NamespacePair;

class ReorderingRelay {
 public:
  // In percent of the datagrams each way.
  struct Faults {
    int reorder = 2;
    Duration hold = std::chrono::milliseconds(3);  // of those reordered
    int loss = 0;
    int duplicate = 0;
  };

  // On 127.0.0.1, in front of `server`: clients send to port() there.
  ReorderingRelay(const AddrPort& server, Faults faults);
  // In the server namespace of `pair`, in front of `port` of the server's link address, where a
  // redirect hands it what comes over the link; client and server see the addresses that they
  // would see without it. The redirect goes with the relay. Linux's alone, as are namespaces.
  ReorderingRelay(const NamespacePair& pair, uint16_t port, Faults faults);
  ~ReorderingRelay();
  ReorderingRelay(const ReorderingRelay&) = delete;
  ReorderingRelay& operator=(const ReorderingRelay&) = delete;

  uint16_t port() const { return front_->LocalAddr().port(); }
  // Datagrams, both ways, that were held back while others went on.
  int held() const { return held_; }

 private:
  // On the server's side, where the relay's own datagrams to the server come from.
  PacketStreamPtr Open() const;
  void Start(PacketStreamPtr front);
  // The socket that speaks to the server for `client`, opened with its first datagram.
  PacketStreamPtr BackFor(const NetAddr& client);
  // Loses the datagram, holds it back, or sends it once or twice.
  void PassOn(const PacketStreamPtr& socket, Packet packet, const NetAddr& to);

  const AddrPort server_;
  const Faults faults_;
  // Where the relay's sockets are opened, and what it undoes as it goes; loopback when unset.
  std::function<PacketStreamPtr()> open_;
  std::function<void()> undo_;
  PacketStreamPtr front_;  // the clients' side
  std::mutex mutex_;
  std::map<std::string, PacketStreamPtr> backs_;  // by the client's address
  bool closing_ = false;
  std::atomic<int> held_ = 0;
  TaskGroup tasks_;
};

}  // namespace kestrune::test
