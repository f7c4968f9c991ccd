// The way of datagrams through the dispatcher. Those of one client are one session: the first
// chooses the proxy and opens a connection through it, and the others follow.
#pragma once

#include "core/Corvane/tunnel/nat_table.h"
#include "core/Corvane/tunnel/routing.h"
#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"

namespace kestrune::tunnel {

// Its tasks keep it alive until Close.
class UdpPath : public std::enable_shared_from_this<UdpPath> {
 public:
  UdpPath();

  // Never waits. One client's datagrams go to one worker, and so stay in order.
  void Enqueue(RoutingPtr routing, PacketAdapterPtr packet);
  NatTable& nat() { return nat_; }
  // Ends the workers and the sessions, without waiting for them.
  void Close() { tasks_.Cancel(); }

 private:
  struct Arrival {
    RoutingPtr routing;
    PacketAdapterPtr packet;
  };
  struct Worker {
    Channel<Arrival> queue{64};
    std::atomic<bool> started = false;
  };

  void Admit(Arrival arrival);
  void RunSession(RoutingPtr routing, PacketAdapterPtr first, const PacketSenderPtr& sender);
  void EndSession(const std::string& key, PacketSender& sender);

  std::vector<Worker> workers_;
  SessionTable nat_;
  TaskGroup tasks_;
};

}  // namespace kestrune::tunnel
