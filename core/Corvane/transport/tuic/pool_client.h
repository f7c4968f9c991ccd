// The clients behind one TUIC proxy: TCP and UDP each have a list, a connection goes to the client
// with the fewest open streams, a client is added when that one is full, and clients left idle for
// 30 minutes are closed. Any task may call it.
#pragma once

#include <list>
#include <variant>

#include "core/Corvane/transport/tuic/v4/client.h"
#include "core/Corvane/transport/tuic/v5/client.h"
#include "core/Corvane/transport/tuic/v5/protocol.h"

namespace kestrune::tuic {

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  using Options = std::variant<v4::ClientOption, v5::ClientOption>;
  PoolClient(Options options, DialFunc dial)
      : options_(std::move(options)), dial_(std::move(dial)) {}

  // Each connection keeps the pool alive until it is closed.
  Result<StreamPtr> DialContext(const Context& ctx, const Metadata& metadata);
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, const Metadata& metadata);
  // Every client closes once nothing is open on it.
  void Close();

 private:
  struct Clients {
    std::mutex mutex;
    std::list<ClientPtr> list;
  };
  ClientPtr Choose(Clients& clients, bool udp);
  ClientPtr Add(Clients& clients, bool udp);
  template <typename Made>
  Result<Made> Use(bool udp, const std::function<Result<Made>(Client&)>& use);

  const Options options_;
  const DialFunc dial_;
  Clients tcp_;
  Clients udp_;
};

}  // namespace kestrune::tuic
