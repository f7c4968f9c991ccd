// A MASQUE service for tests and measurements, on our HTTP/3 and HTTP/2 servers: it lets in one
// account's key, moves the packets of CONNECT-IP tunnels to and from a device of the caller's, and
// dials each plain CONNECT with the caller's function. One port serves QUIC and TCP alike.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "core/runtime/task_group.h"
#include "core/wire/http/message.h"
#include "core/wire/ipstack/device.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::http {
class Exchange;
}  // namespace kestrune::http
namespace kestrune::http3 {
struct ServerRequest;
class MessageStream;
}  // namespace kestrune::http3

namespace kestrune::test {

// An ECDSA key as the configuration gives it: SEC 1 for the private part, PKIX for the public.
struct AccountKey {
  AccountKey();
  Bytes private_der;
  Bytes public_der;
};

class MasqueService {
 public:
  using Dial = std::function<Result<StreamPtr>(const Context& ctx, const AddrPort& to)>;
  MasqueService(ipstack::PacketDevicePtr packets, Dial dial, ByteView account_key);
  ~MasqueService();

  uint16_t port() const { return port_; }
  const Bytes& server_key() const { return server_key_.public_der; }
  // The keys, URI and name of a proxy that reaches this service, for its YAML mapping.
  std::string ProxyKeys(const AccountKey& account) const;
  int tunnels() const { return tunnels_; }
  int connects() const { return connects_; }
  // The request of the latest tunnel or CONNECT, and its extended CONNECT protocol.
  http::RequestHead last_request() const;
  std::string last_protocol() const;

 private:
  bool Admitted(const std::vector<Bytes>& certificates) const;
  void Remember(const http::RequestHead& head, std::string protocol);
  void ServeQuic();
  void ServeHttp3(http3::ServerRequest& served);
  void ServeHttp2(http::Exchange& exchange);
  void Connect(const std::shared_ptr<http3::MessageStream>& stream, const std::string& target);

  const AccountKey server_key_;
  const ipstack::PacketDevicePtr packets_;
  const Dial dial_;
  const Bytes account_key_;
  quic::ListenerPtr listener_;
  StreamListenerPtr tcp_;
  uint16_t port_ = 0;
  std::atomic<int> tunnels_ = 0;
  std::atomic<int> connects_ = 0;
  mutable std::mutex mutex_;
  http::RequestHead last_request_;
  std::string last_protocol_;
  TaskGroup tasks_;
};

}  // namespace kestrune::test
