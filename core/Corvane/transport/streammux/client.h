// Carries a proxy's connections as streams of a few long-lived ones. Any task may call it.
#pragma once

#include "core/Corvane/transport/streammux/protocol.h"
#include "core/wire/mux/pool.h"

namespace kestrune::streammux {

struct ClientOptions {
  Protocol protocol = Protocol::kH2mux;
  mux::PoolLimits limits;
  bool padding = false;
  Brutal brutal;
};

// An empty name is h2mux.
Result<Protocol> ParseProtocol(std::string_view name);

class Client {
 public:
  // Opens a connection through the proxy.
  using Connect = std::function<Result<StreamPtr>(const Context&, const NetAddr& destination)>;

  Client(const ClientOptions& options, Connect connect);

  // The request goes out with the first write, and a refusal fails the first read. A stream that
  // an h2mux or yamux server going away refused unseen goes once more, over another connection.
  Result<StreamPtr> DialContext(const Context& ctx, const NetAddr& destination);
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, const NetAddr& first_destination);

  // Closes the connections with their streams. The client stays usable.
  void Reset() { pool_->Close(); }

 private:
  Result<StreamPtr> OpenStream(const Context& ctx, uint16_t flags, const NetAddr& destination);

  const ClientOptions options_;
  // Shared with the streams that may go again, which may outlive the client.
  const std::shared_ptr<mux::Pool> pool_;
};

}  // namespace kestrune::streammux
