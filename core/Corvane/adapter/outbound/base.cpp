#include "core/Corvane/adapter/outbound/base.h"

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/component/loopback/detector.h"
#include "core/Corvane/component/proxydialer/proxydialer.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/runtime/pass_through.h"

namespace kestrune::outbound {
namespace {

// `Interface` is Conn or PacketConn, and `Inner` the plain kind beneath it.
template <typename Interface, typename Inner>
class Chained : public LayerOver<Interface, Inner> {
 public:
  Chained(std::shared_ptr<Inner> inner, BasePtr adapter)
      : LayerOver<Interface, Inner>(std::move(inner)), adapter_(std::move(adapter)) {
    Chained::AppendToChains(*adapter_);
  }

  void AppendToChains(const ProxyAdapter& adapter) override {
    chain_.push_back(adapter.Name());
    providers_.push_back(adapter.ProxyInfo().provider_name);
  }
  const Chain& Chains() const override { return chain_; }
  const Chain& ProviderChains() const override { return providers_; }
  std::string RemoteDestination() const override {
    return SplitHostPort(adapter_->Addr()).value_or(HostPort()).host;
  }

 protected:
  const BasePtr adapter_;

 private:
  Chain chain_;
  Chain providers_;
};

class ChainedConn final : public Chained<Conn, Stream>, public PassThrough {
 public:
  using Chained::Chained;
  PassThrough* AsPassThrough() override { return this; }

  Result<size_t> Read(MutableBytes buffer) override { return inner_->Read(buffer); }
  Status Write(ByteView bytes) override { return inner_->Write(bytes); }
  Status WriteParts(std::span<const ByteView> parts) override { return inner_->WriteParts(parts); }
  Status WaitReadable() override { return inner_->WaitReadable(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  // A relay passes over it, and a layer above that it cannot pass over lets an abort through here.
  void Abort() override { inner_->Abort(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }

  std::string RemoteDestination() const override {
    const NetAddr remote = RemoteAddr();
    return remote.IsEndpoint() || remote.IsName() ? remote.Host() : Chained::RemoteDestination();
  }
};

class ChainedPacketConn final : public Chained<PacketConn, PacketStream> {
 public:
  using Chained::Chained;

  Result<Packet> ReadPacket() override { return inner_->ReadPacket(); }
  Status ReadBatch(std::vector<Packet>& into, size_t most) override {
    return inner_->ReadBatch(into, most);
  }
  Status ReadInPlace(size_t most, const PacketViewsTaker& take) override {
    return inner_->ReadInPlace(most, take);
  }
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    return inner_->WriteTo(payload, to);
  }
  Status WriteBatch(std::span<OutgoingPacket> packets) override {
    return inner_->WriteBatch(packets);
  }
  Status ResolveUDP(const Context& ctx, Metadata& metadata) override {
    return adapter_->ResolveUDP(ctx, metadata);
  }
};

// Without a dispatcher there are no other proxies to go through, and every such dial fails.
Tunnel& TunnelOf(const Origin& origin) {
  static struct : Tunnel {
    void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
    void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
  } nowhere;
  return origin.tunnel != nullptr ? *origin.tunnel : nowhere;
}

// Reaches the server, directly or through another proxy, and knows its connections should they come
// back for it to dial again.
class ServerDialer final : public Dialer {
 public:
  ServerDialer(DialerPtr inner, loopback::Detector ends)
      : inner_(std::move(inner)), loop_back_(std::move(ends)) {}

  Result<StreamPtr> DialContext(const Context& ctx, std::string_view network,
                                const NetAddr& address) override {
    if (!network.starts_with("tcp")) return inner_->DialContext(ctx, network, address);
    TRY(loop_back_.CheckSource(ctx));
    return loop_back_.NewStream(TRY(inner_->DialContext(ctx, network, address)));
  }
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                       std::string_view local, const AddrPort& remote) override {
    TRY(loop_back_.CheckSource(ctx));
    return loop_back_.NewPacketStream(TRY(inner_->ListenPacket(ctx, network, local, remote)),
                                      remote.port);
  }

 private:
  const DialerPtr inner_;
  const loopback::Detector loop_back_;
};

}  // namespace

void BasicOption::Describe(FieldTable<BasicOption>& field) {
  field("tfo", &BasicOption::tfo);
  field("mptcp", &BasicOption::mptcp);
  field("interface-name", &BasicOption::interface_name);
  field("routing-mark", &BasicOption::routing_mark);
  field("ip-version", &BasicOption::ip_version);
  field("dialer-proxy", &BasicOption::dialer_proxy);
  field("name", &BasicOption::name, kRequired);
}

void ServerOption::Describe(FieldTable<ServerOption>& field) {
  field.Base<BasicOption>();
  field("server", &ServerOption::server, kRequired);
  field("port", &ServerOption::port, kRequired);
  field("udp", &ServerOption::udp);
}

Base::Base(AdapterType type, const BasicOption& option)
    : type_(type), option_(option), id_(NewUUIDV4().ToString()) {
  option_.dialer_proxy.clear();
}

Base::Base(AdapterType type, const ServerOption& option)
    : type_(type),
      option_(option),
      id_(NewUUIDV4().ToString()),
      server_(NetAddr::FromHost(option.server, option.port)),
      udp_(option.udp),
      dialer_(std::make_shared<ServerDialer>(
          option.dialer_proxy.empty()
              ? dialer::NewDialer(DialOptions())
              : proxydialer::NewByName(option.dialer_proxy, TunnelOf(option.origin)),
          server_ends_)) {}

std::string Base::Addr() const { return server_.IsValid() ? server_.ToString() : ""; }

kestrune::ProxyInfo Base::ProxyInfo() const {
  return {.tfo = option_.tfo,
          .mptcp = option_.mptcp,
          .interface_name = option_.interface_name,
          .routing_mark = option_.routing_mark,
          .provider_name = option_.origin.provider_name,
          .dialer_proxy = option_.dialer_proxy};
}

Value Base::MarshalJSON() { return ValueMap{{"id", id_}, {"type", ToString(type_)}}; }

dialer::Options Base::DialOptions() const {
  dialer::Options options;
  if (!option_.interface_name.empty()) {
    options.push_back(dialer::WithInterface(option_.interface_name));
  }
  if (option_.routing_mark != 0) options.push_back(dialer::WithRoutingMark(option_.routing_mark));
  if (prefer() == DNSPrefer::kIPv4Only) options.push_back(dialer::WithOnlySingleStack(true));
  if (prefer() == DNSPrefer::kIPv6Only) options.push_back(dialer::WithOnlySingleStack(false));
  if (prefer() == DNSPrefer::kIPv4Prefer) options.push_back(dialer::WithPreferIPv4());
  if (prefer() == DNSPrefer::kIPv6Prefer) options.push_back(dialer::WithPreferIPv6());
  if (option_.tfo) options.push_back(dialer::WithTFO(true));
  if (option_.mptcp) options.push_back(dialer::WithMPTCP(true));
  return options;
}

Status Base::ResolveUDP(const Context& ctx, Metadata& metadata) {
  if (metadata.Resolved()) return {};
  metadata.dst_ip =
      TRY(ResolveIPWithResolver(ctx, metadata.host, prefer(), resolver::DefaultResolver()),
          "can't resolve ip");
  return {};
}

Status Base::CheckDialerLoop(const Context& ctx) const {
  TRY(server_ends_.CheckSource(ctx));
  if (option_.dialer_proxy.empty()) return {};
  return proxydialer::CheckNoLoop(ctx, option_.dialer_proxy);
}

Result<AddrPort> Base::ResolveServerForUDP(const Context& ctx) const {
  const IpAddr ip = TRY(
      ResolveIPWithResolver(ctx, server_.Host(), prefer(), resolver::ProxyServerHostResolver()));
  return resolver::LookupIP4P({ip, server_.port()});
}

ConnPtr Base::NewConn(StreamPtr stream) {
  return std::make_shared<ChainedConn>(std::move(stream), shared_from_this());
}

PacketConnPtr Base::NewPacketConn(PacketStreamPtr packets) {
  return std::make_shared<ChainedPacketConn>(std::move(packets), shared_from_this());
}

Failure Base::ConnectError(const Error& cause) const {
  return Fail("{} connect error: {}", Addr(), cause);
}

Result<IpAddr> ResolveIPWithResolver(const Context& ctx, std::string_view host, DNSPrefer prefer,
                                     const resolver::ResolverPtr& resolver) {
  switch (prefer) {
    case DNSPrefer::kIPv4Only:
      return resolver::ResolveIPv4WithResolver(ctx, host, resolver);
    case DNSPrefer::kIPv6Only:
      return resolver::ResolveIPv6WithResolver(ctx, host, resolver);
    case DNSPrefer::kIPv6Prefer:
      return resolver::ResolveIPPrefer6WithResolver(ctx, host, resolver);
    default:
      return resolver::ResolveIPWithResolver(ctx, host, resolver);
  }
}

}  // namespace kestrune::outbound
