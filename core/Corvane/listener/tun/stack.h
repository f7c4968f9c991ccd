// The stacks that turn the adapter's packets into connections, datagrams and pings for the
// handler. A stack owns its tasks and the adapter's packet handle once started; Close ends the
// tasks, the connections that it accepted and the UDP sessions that its datagrams began (through
// Handler::Close), and may be called from any task, twice.
#pragma once

#include <functional>

#include "core/Corvane/listener/tun/handler.h"
#include "platform/tun.h"

namespace kestrune::tun {

struct StackOptions {
  // The stack takes the packet handle; the caller keeps the device, to close it afterwards.
  platform::TunDevice* device = nullptr;
  platform::TunOptions driver;
  bool endpoint_independent_nat = false;
  // How long a UDP flow, and the dispatcher's session that it began, lasts once silent both ways.
  Duration udp_timeout = 300s;
  Duration icmp_timeout = 10s;
  std::shared_ptr<const Handler> handler;
  // The internal listener then listens everywhere instead of on the adapter's own address.
  bool listen_on_any = false;
  // Called once, on a task of the stack that must not wait, when reading the adapter fails other
  // than through Close: the adapter has gone, or broken, under the stack.
  std::function<void()> lost;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Status Start() = 0;
  virtual void Close() = 0;
};

// By the lower-case name of `stack`: "gvisor", "system" or "mixed".
Result<std::unique_ptr<Stack>> NewStack(std::string_view name, StackOptions options);

}  // namespace kestrune::tun
