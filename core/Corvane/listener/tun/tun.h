// The TUN inbound: the virtual adapter, the stack over it and the monitors that keep the engine's
// own connections off it. Every connection, datagram and ping that comes out of the stack goes to
// the dispatcher as from an inbound of type Tun. New and Close are called by the listener manager
// under its lock, or by a named inbound; Close gives back all that New took, and may be called
// twice.
#pragma once

#include <functional>

#include "core/Corvane/adapter/inbound/metadata.h"
#include "core/Corvane/listener/config/tun.h"

namespace kestrune::tun {

class Listener {
 public:
  // Without additions, the inbound is named "DEFAULT-TUN". `lost` is called once, on a task that
  // must not wait, when the adapter goes, or breaks, under the running listener.
  static Result<std::unique_ptr<Listener>> New(listener::Tun options, Tunnel& tunnel,
                                               std::optional<inbound::Additions> additions = {},
                                               std::function<void()> lost = {});
  ~Listener();

  // The error of the last part that failed to close.
  Status Close();
  // What the adapter keeps off the other interfaces, which its Close then leaves in place until
  // the hold goes (TunDevice::HoldFilters), for a listener started in this one's place.
  std::shared_ptr<void> HoldFilters();
  // As it was started: with the name of the adapter, and what this system changes.
  const listener::Tun& Config() const { return options_; }
  const std::string& Address() const { return address_; }
  // Installs the dialer's interface finder again, where a reload has cleared it.
  void OnReload();

 private:
  struct Parts;
  explicit Listener(listener::Tun options);

  listener::Tun options_;
  std::string address_;
  std::unique_ptr<Parts> parts_;
};

// Removes, the first time that it is called in this process, what an adapter of an earlier process
// left behind because that process was killed. New calls it before the first adapter, and the core
// as the app first initialises it, with TUN mode on or off, so that a core started after a killed
// one gives back a network that the killed one's strict route kept off the links. May wait.
void RemoveLeftoversOnce();

}  // namespace kestrune::tun
