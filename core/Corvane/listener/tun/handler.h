// What the TUN stack hands its connections, datagrams and pings to. It answers DNS queries to the
// hijack targets itself, through the engine's resolver, and passes everything else to the bridge,
// which dispatches it as coming from the TUN inbound. Read-only once made; the stack's tasks call
// it at once for different flows.
#pragma once

#include <atomic>
#include <memory>

#include "core/Corvane/listener/bridge/handler.h"
#include "platform/ping.h"

namespace kestrune::tun {

struct HandlerOptions {
  std::vector<AddrPort> dns_hijack;
  std::vector<IpPrefix> inet4_address;
  std::vector<IpPrefix> inet6_address;
  bool disable_icmp_forwarding = false;
};

class Handler {
 public:
  Handler(bridge::ListenerHandler bridge, HandlerOptions options)
      : bridge_(std::move(bridge)), options_(std::move(options)) {}

  bool ShouldHijackDns(const AddrPort& target) const;

  // Returns when the connection has ended, and has closed it. `conn` reports the client's and the
  // destination's addresses as its remote and local ones.
  void NewConnection(const StreamPtr& conn, const AddrPort& destination) const;
  // One datagram of a flow that the stack keeps itself, until it has been silent for
  // `idle_timeout`; replies go through `replies`. Never waits.
  void NewPacket(Buffer payload, const AddrPort& source, const AddrPort& destination,
                 std::string key, WriteBackerPtr replies, Duration idle_timeout) const;
  // Asked before a new ping flow: a socket through which its echoes go to the real destination,
  // or null when the stack answers them itself.
  Result<std::unique_ptr<platform::EchoSocket>> PrepareConnection(std::string_view network,
                                                                  const IpAddr& source,
                                                                  const IpAddr& destination) const;

  // The stack has closed: the UDP sessions that its datagrams began in the dispatcher end, as its
  // connections do, since no reply can reach their clients now. From any task, any number of times.
  void Close() const { closing_->Cancel(); }

 private:
  bridge::ListenerHandler bridge_;
  const HandlerOptions options_;
  const std::shared_ptr<CancelSource> closing_ = std::make_shared<CancelSource>();
  // Hijacked queries under way, which the tasks that answer them count out as they end.
  std::shared_ptr<std::atomic<size_t>> queries_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace kestrune::tun
