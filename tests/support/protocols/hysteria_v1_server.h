// A server of the first version of Hysteria, which no package here has: it echoes every stream
// and datagram, so that our client and adapter have another end to talk to. It follows the
// published layouts, not our client's code.
#pragma once

#include <mutex>

#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"
#include "core/runtime/channel.h"
#include "core/runtime/stream.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {

class HysteriaV1Server {
 public:
  struct Options {
    Bytes auth;
    // The highest rates the server grants; 0 grants what the client asks.
    uint64_t max_send_bps = 0;
    uint64_t max_recv_bps = 0;
    hysteria::ObfuscatorPtr obfs;
    bool wechat = false;
    // Packets go through this first; the server's own socket when null.
    PacketStreamPtr socket;
    std::vector<std::string> alpn = {"hysteria"};
    // Reaches the IP address that a TCP request names, in place of echoing.
    bool relay = false;
    // Where set, takes the stream of each TCP request, answered, in place of echoing.
    std::shared_ptr<Channel<StreamPtr>> served;
  };

  explicit HysteriaV1Server(Options options);
  ~HysteriaV1Server();

  uint16_t port() const { return port_; }
  // "host:port" of each TCP request, in order.
  std::vector<std::string> Requests() const;
  // The id of each message that came in fragments, in the order their first fragments came.
  std::vector<uint16_t> FragmentedIds() const;
  // The rates (send, receive) of each client hello.
  std::vector<std::pair<uint64_t, uint64_t>> Hellos() const;
  const TestAuthority& authority() const { return authority_; }

 private:
  void Serve(const quic::ConnectionPtr& connection);

  const Options options_;
  const TestAuthority authority_;
  uint16_t port_ = 0;
  quic::ListenerPtr listener_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::pair<uint64_t, uint64_t>> hellos_;
  std::vector<uint16_t> fragmented_ids_;
  TaskGroup tasks_;
};

}  // namespace kestrune::test
