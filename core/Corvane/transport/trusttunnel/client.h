// The TrustTunnel client. A Client keeps one HTTP/2-over-TLS or HTTP/3 connection to the server,
// made at its first request and made again when it has broken, and opens every stream as a CONNECT
// request on it. A PoolClient spreads streams over a few Clients and adds one when the least loaded
// is busy enough. Any task may call either; streams belong to their callers, who close them.
//
// A stream may be written at once: its first bytes go out with the request. Its first read waits,
// at most 5 seconds, for the answer, and fails with "unexpected status code: N" for any but 200.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/transport/carrier/tls.h"
#include "core/Corvane/transport/trusttunnel/frames.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"

namespace kestrune::trusttunnel {

struct ClientOptions {
  DialerPtr dialer;
  std::function<dialer::Options()> dial_options;  // for the QUIC dial
  std::string server;                             // "host:port"
  std::string username;
  std::string password;
  // Shared by every client of a pool. An empty ALPN list becomes the one entry that the carrier
  // needs.
  std::shared_ptr<carrier::TLSConfig> tls;
  bool quic = false;
  std::string congestion_controller;
  int cwnd = 0;
  std::string bbr_profile;
  // Probes the connection after 7 quiet seconds.
  bool health_check = false;
  // With a limit on clients, another is added once the least loaded carries `min_streams`;
  // without one, once it carries `max_streams`.
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
};

// How long a stream waits for the server's answer, and how often a quiet client probes.
inline constexpr Duration kAnswerTimeout = std::chrono::seconds(5);
inline constexpr Duration kProbeInterval = std::chrono::seconds(7);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects nothing yet. Fails when the ALPN list lacks what the carrier needs.
  static Result<std::shared_ptr<Client>> New(const ClientOptions& options);
  ~Client();

  // To "host:port".
  Result<StreamPtr> Dial(const Context& ctx, std::string_view target);
  Result<PacketStreamPtr> ListenPacket(const Context& ctx);
  Result<IcmpConnPtr> ListenICMP(const Context& ctx);
  // One probe of the connection.
  Status HealthCheck(const Context& ctx);

  // Drops the connection; the next request makes a new one.
  void ResetConnections();
  // Drops the connection and ends the probes for good.
  void Close();

  // Streams opened and not yet closed by their users.
  int64_t OpenStreams() const { return count_.load(); }

 private:
  class Carrier;
  struct Opened {
    StreamPtr stream;
    std::function<Result<int>()> answer;
  };

  explicit Client(const ClientOptions& options);
  Result<StreamPtr> OpenStream(const Context& ctx, std::string_view target);
  Result<Opened> SendRequest(const Context& ctx, std::string_view target, bool has_body);
  void Start();
  static void Probes(const std::weak_ptr<Client>& weak, const Context& ctx);
  void Rearm() { quiet_since_.store(Now().time_since_epoch().count()); }

  const ClientOptions options_;
  const std::string auth_;
  std::unique_ptr<Carrier> carrier_;
  std::once_flag started_;
  TaskGroup tasks_;
  std::atomic<int64_t> count_ = 0;
  std::atomic<int64_t> quiet_since_ = 0;
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  // The first client is made at once. With all three limits 0, there are at most 8 clients and a
  // new one is added when the least loaded carries 5 streams.
  static Result<std::unique_ptr<PoolClient>> New(ClientOptions options);

  Result<StreamPtr> Dial(const Context& ctx, std::string_view target);
  Result<PacketStreamPtr> ListenPacket(const Context& ctx);
  Result<IcmpConnPtr> ListenICMP(const Context& ctx);
  // Closes every client, and the connection that a request under way makes; later requests fail.
  void Close();

  size_t ClientCount() const;

 private:
  explicit PoolClient(ClientOptions options) : options_(std::move(options)) {}
  Result<ClientPtr> Pick();

  const ClientOptions options_;
  mutable std::mutex mutex_;
  std::vector<ClientPtr> clients_;
  bool closed_ = false;
};
using PoolClientPtr = std::unique_ptr<PoolClient>;

}  // namespace kestrune::trusttunnel
