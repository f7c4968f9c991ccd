// What every outbound adapter is built from. A protocol derives its options from ServerOption and
// its adapter from Base, passes its connections through NewConn and NewPacketConn, and has one row
// in the table of adapter/parser.cpp. An adapter never changes once it is made, and lives in a
// shared_ptr.
#pragma once

#include "base/record.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/loopback/detector.h"
#include "core/Corvane/constant/adapter.h"
#include "core/Corvane/constant/tunnel.h"

namespace kestrune::outbound {

// Where a proxy comes from, which its mapping does not say.
struct Origin {
  Tunnel* tunnel = nullptr;  // in which `dialer-proxy` is looked up
  std::string provider_name;
};

struct BasicOption {
  std::string name;
  bool tfo = false;
  bool mptcp = false;
  std::string interface_name;
  int routing_mark = 0;
  DNSPrefer ip_version = DNSPrefer::kDualStack;
  std::string dialer_proxy;
  Origin origin;

  static void Describe(FieldTable<BasicOption>& field);
};

struct ServerOption : BasicOption {
  std::string server;
  uint16_t port = 0;
  bool udp = false;

  static void Describe(FieldTable<ServerOption>& field);
};

class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  const std::string& Name() const override { return option_.name; }
  AdapterType Type() const override { return type_; }
  std::string Addr() const override;
  kestrune::ProxyInfo ProxyInfo() const override;
  Value MarshalJSON() override;

  bool SupportUDP() override { return udp_; }
  bool SupportUOT() override { return false; }
  bool IsL3Protocol(const Metadata&) override { return false; }

  Result<ConnPtr> DialContext(const Context&, Metadata&) override { return Fail(kErrNotSupport); }
  Result<PacketConnPtr> ListenPacketContext(const Context&, Metadata&) override {
    return Fail(kErrNotSupport);
  }
  // Gives a destination that has only a name its address.
  virtual Status ResolveUDP(const Context& ctx, Metadata& metadata);
  // Fails where reaching the server through `dialer-proxy` would lead back to this adapter, or
  // where the connection came in through one of its own to its server. An adapter whose dials share
  // one connection checks before it takes one: a dial that leads back would wait for the dial that
  // it is part of, and one that goes over a connection it has would come back over it for ever.
  Status CheckDialerLoop(const Context& ctx) const;

  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  void Close() override {}

 protected:
  // For an adapter without a server. It takes datagrams, and has no use for `dialer-proxy`.
  Base(AdapterType type, const BasicOption& option);
  Base(AdapterType type, const ServerOption& option);

  // The connection with this adapter as the first of its chain.
  ConnPtr NewConn(StreamPtr stream);
  PacketConnPtr NewPacketConn(PacketStreamPtr packets);

  const NetAddr& server() const { return server_; }
  const DialerPtr& dialer() const { return dialer_; }
  DNSPrefer prefer() const { return option_.ip_version; }
  dialer::Options DialOptions() const;

  // "<server> connect error: <cause>".
  Failure ConnectError(const Error& cause) const;
  // Where to send datagrams for the server.
  Result<AddrPort> ResolveServerForUDP(const Context& ctx) const;

 private:
  const AdapterType type_;
  BasicOption option_;
  const std::string id_;
  NetAddr server_;
  bool udp_ = true;
  const loopback::Detector server_ends_;  // the connections to the server, however they go
  DialerPtr dialer_;
};
using BasePtr = std::shared_ptr<Base>;

// One address of the preferred family.
Result<IpAddr> ResolveIPWithResolver(const Context& ctx, std::string_view host, DNSPrefer prefer,
                                     const std::shared_ptr<resolver::Resolver>& resolver);

}  // namespace kestrune::outbound
