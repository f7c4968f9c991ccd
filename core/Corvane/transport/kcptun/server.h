// The server end of kcptun: KCP sessions accepted from one datagram socket, a multiplexer on
// each, and the handler run for every stream.
#pragma once

#include "core/Corvane/transport/kcptun/config.h"

namespace kestrune::kcptun {

class Server {
 public:
  explicit Server(Config config);

  // Runs the handler in a task of its own for each stream, which it then owns. Returns when the
  // socket fails, as after it is closed; the sessions end with it.
  Status Serve(PacketStreamPtr socket, std::function<void(StreamPtr)> handler) const;

  const Config& config() const { return config_; }

 private:
  Config config_;
  kcp::Carriage carriage_;
};

}  // namespace kestrune::kcptun
