// Inbounds as the listener manager sees them. It calls them from one task at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Corvane/constant/tunnel.h"

namespace kestrune {

// Opens an inbound's sockets. An address is "host:port" with an IP address, "localhost" or nothing
// as its host.
class InboundListenConfig {
 public:
  virtual ~InboundListenConfig() = default;
  virtual Result<StreamListenerPtr> Listen(std::string_view address) const = 0;
  // With `answering`, for a server that answers each datagram to its sender, a socket at every
  // address notes where each datagram was sent to, so that the answer goes from there.
  virtual Result<PacketStreamPtr> ListenPacket(std::string_view address, bool answering) const = 0;
  // A datagram socket whose address other sockets that ask for the same may share; `answering` as
  // for ListenPacket.
  virtual Result<PacketStreamPtr> ListenReusablePacket(std::string_view address,
                                                       bool answering) const = 0;
};

// What an entry of `listeners` asks for. An inbound keeps running for as long as this stays equal.
struct InboundConfig {
  std::string type;
  std::string options;  // all of them, in a canonical text

  friend bool operator==(const InboundConfig&, const InboundConfig&) = default;
};

// An entry of `listeners`. It holds no socket before Listen, nor after a Listen that failed.
class InboundListener {
 public:
  virtual ~InboundListener() = default;

  virtual const std::string& Name() const = 0;
  virtual const InboundConfig& Config() const = 0;
  // The addresses that it is to bind, and those that it did, joined by commas.
  virtual std::string RawAddress() const = 0;
  virtual std::string Address() const = 0;

  // `ended` is called once, on a task that must not wait, should the running inbound end by
  // itself, as a TUN inbound does when its adapter goes: the caller is then to close it.
  virtual Status Listen(Tunnel& tunnel, std::function<void()> ended) = 0;
  Status Listen(Tunnel& tunnel) { return Listen(tunnel, {}); }
  // Frees the addresses. Connections that were accepted go on.
  virtual void Close() = 0;
  // What the running inbound keeps off the other interfaces, as a TUN inbound's strict route
  // does, which its Close then leaves in place until the hold goes, for the inbound that takes its
  // place. Empty where there is nothing such.
  virtual std::shared_ptr<void> HoldFilters() { return nullptr; }
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// A running server.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;

  virtual std::vector<NetAddr> AddrList() const = 0;
  // Its settings as text, where the control interface shows them.
  virtual std::string Config() const { return {}; }
  virtual void Close() = 0;
  // As InboundListener::HoldFilters.
  virtual std::shared_ptr<void> HoldFilters() { return nullptr; }
};
using MultiAddrListenerPtr = std::shared_ptr<MultiAddrListener>;

}  // namespace kestrune
