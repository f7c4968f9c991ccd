// Making QUIC connections over a packet stream that the caller owns.
//
// The packet stream may be anything that carries datagrams: a UDP socket, a proxied flow, one that
// re-binds or hops ports underneath. A client's connection keeps sending to `peer`, whatever
// address its packets arrive from; that is not migration.
#pragma once

#include <span>
#include <string>

#include "core/runtime/stream.h"
#include "core/wire/quic/config.h"
#include "core/wire/quic/connection.h"
#include "core/wire/tls/config.h"

namespace kestrune::quic {

// Runs the handshake under the context and gives the connection once it is complete. With `early`
// it gives the connection as soon as it can carry data: at once when a ticket in the session cache
// allows 0-RTT, else when the handshake is complete. The connection takes the packet stream and
// closes it when it ends.
Result<ConnectionPtr> Dial(const Context& ctx, PacketStreamPtr packets, const NetAddr& peer,
                           const tls::ClientConfig& tls, const Config& config, bool early = false);

// Serves every client that sends to the packet stream.
class Listener {
 public:
  virtual ~Listener() = default;

  // The next connection whose handshake is complete.
  virtual Result<ConnectionPtr> Accept(const Context& ctx) = 0;
  // The next connection as soon as it can read what the client sent early, before the handshake is
  // complete. A listener gives each connection once, by one of these two.
  virtual Result<ConnectionPtr> AcceptEarly(const Context& ctx) = 0;
  // Ends the listener and every connection that it made, and closes the packet stream.
  virtual void Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Takes the packet stream; its reading task starts at once, on the caller's loop. Each client gets
// a ticket for resuming, sealed with the TLS configuration's ticket keys, or with a random key that
// lasts as long as the listener.
Result<ListenerPtr> Listen(PacketStreamPtr packets, const tls::ServerConfig& tls,
                           const Config& config);

// A Config::static_key made from what a server's settings keep secret (keys, passwords), so that
// the server, started again with the same settings, can still reset the connections of its
// previous life: their clients then learn at once that they are over, rather than at their idle
// time-out. Empty, and so random per listener, when there is no secret to make it from.
Bytes StaticKeyFrom(std::span<const std::string> secrets);

}  // namespace kestrune::quic
