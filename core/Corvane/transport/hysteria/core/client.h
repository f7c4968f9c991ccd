// A client of the first version of Hysteria. It keeps one QUIC connection, opened on first use
// with a hello that trades bandwidths, and opens it again when a stream can no longer be had on
// it. Each TCP connection is a stream; each UDP session a stream that holds it open, its packets
// in QUIC datagrams. Any task may call it; Close ends it for good, pending dials included.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"
#include "core/runtime/channel.h"
#include "core/runtime/sync.h"
#include "core/wire/quic/congestion.h"
#include "core/wire/quic/connection.h"

namespace kestrune::hysteria {

inline constexpr ErrorCode kErrClosed{"closed"};

// What one call lends the client for a (re)connection. A hopping socket keeps it for its life.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // The server's address for "host:port".
  virtual Result<AddrPort> RemoteAddr(const Context& ctx, std::string_view address) = 0;
  // A local socket that can reach `remote`.
  virtual Result<PacketStreamPtr> ListenPacket(const Context& ctx, const AddrPort& remote) = 0;
};

using CongestionFactory = std::function<quic::CongestionControllerPtr(uint64_t bytes_per_second)>;

struct ClientOptions {
  std::string server_addr;   // host:port
  std::string server_ports;  // a port list to hop among, or empty
  std::string protocol;      // "", "udp", "wechat-video" or "faketcp"
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  Bytes auth;
  CongestionFactory congestion_factory;
  ObfuscatorPtr obfuscator;
  tls::ClientConfig tls;
  quic::Config quic;
  Duration hop_interval = std::chrono::seconds(10);
  // Readies a copy of `tls` for one connection, as ECH needs.
  std::function<Status(const Context&, tls::ClientConfig&)> prepare_tls;
  bool fast_open = false;
};

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ~Client() { (void)Close(); }

  Result<StreamPtr> DialTCP(const Context& ctx, std::string_view host, uint16_t port,
                            const std::shared_ptr<PacketDialer>& dialer);
  // Datagrams to and from "host:port" texts, as the session's NetAddrs.
  Result<PacketStreamPtr> DialUDP(const Context& ctx, const std::shared_ptr<PacketDialer>& dialer);
  Status Close();

  struct Link;

 private:
  Result<quic::ConnectionPtr> QuicDial(const Context& ctx,
                                       const std::shared_ptr<PacketDialer>& dialer);
  Result<std::shared_ptr<Link>> Connect(const Context& ctx,
                                        const std::shared_ptr<PacketDialer>& dialer);
  struct Opened {
    std::shared_ptr<Link> link;
    quic::StreamPtr stream;
  };
  Result<Opened> OpenStream(const Context& ctx, const std::shared_ptr<PacketDialer>& dialer);

  const ClientOptions options_;
  Mutex reconnect_;
  std::mutex mutex_;
  std::shared_ptr<Link> link_;
  bool closed_ = false;
  CancelSource closing_;
};

}  // namespace kestrune::hysteria
