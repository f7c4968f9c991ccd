// A Hysteria 2 client: one QUIC connection to the server, authenticated over HTTP/3 on its first
// use and made again once it has ended. It carries each TCP connection on a stream of its own and
// the UDP sessions in QUIC datagrams. Any task may call it; Close ends it for good.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "core/runtime/channel.h"
#include "core/runtime/stream.h"
#include "core/runtime/sync.h"
#include "core/wire/quic/connection.h"

namespace kestrune::hysteria2 {

struct ClientOptions {
  // Makes the QUIC connection: the socket, its obfuscation and port hopping, TLS, QUIC settings.
  std::function<Result<quic::ConnectionPtr>(const Context& ctx)> dial;
  std::string password;
  // Bytes per second; 0 for unknown.
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  // Installs the configured controller on a connection that does not run at a fixed rate.
  std::function<void(quic::Connection&)> set_congestion;
  // The largest datagram the client sends; larger messages go in fragments.
  size_t udp_mtu = 1197;
};

inline constexpr ErrorCode kErrClientClosed{"hysteria2: client closed"};
inline constexpr ErrorCode kErrAuth{"hysteria2: authentication failed"};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions options);
  ~Client();

  // A stream to "host:port" through the server; the server's answer is read before it is given.
  Result<StreamPtr> DialConn(const Context& ctx, std::string_view address);
  // A UDP session. Fails when the server does not relay UDP.
  Result<PacketStreamPtr> ListenPacket(const Context& ctx);
  // Ends the connection with the reason; later calls fail with kErrClientClosed.
  void Close(std::string_view reason = "");

  struct Link;

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  Result<std::shared_ptr<Link>> Current(const Context& ctx);
  Result<std::shared_ptr<Link>> Connect(const Context& ctx);

  const ClientOptions options_;
  Mutex connecting_;
  std::mutex mutex_;
  std::shared_ptr<Link> link_;
  bool closed_ = false;
  CancelSource closing_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace kestrune::hysteria2
