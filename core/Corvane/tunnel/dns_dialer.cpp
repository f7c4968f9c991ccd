#include "core/Corvane/tunnel/dns_dialer.h"

#include "core/Corvane/common/net/wrappers.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/tunnel/dial.h"
#include "core/Corvane/tunnel/statistic/tracker.h"
#include "core/Corvane/tunnel/tunnel.h"

namespace kestrune::tunnel {
namespace {

class DNSDialer final : public Dialer {
 public:
  DNSDialer(resolver::ResolverPtr resolver, ProxyAdapterPtr adapter, std::string proxy_name)
      : resolver_(std::move(resolver)),
        adapter_(std::move(adapter)),
        proxy_name_(std::move(proxy_name)) {}

  Result<StreamPtr> DialContext(const Context& ctx, std::string_view network,
                                const NetAddr& address) override {
    const bool stream = network.starts_with("tcp");
    const Way way = TRY(Choose(ctx, stream ? NetWork::kTcp : NetWork::kUdp, address));
    Metadata& metadata = *way.metadata;
    if (way.adapter == nullptr) {
      return dialer::DialContext(ctx, network, stream ? address : metadata.AddrPort(),
                                 DirectOptions());
    }
    if (!stream) {
      PacketStreamPtr conn = TRY(OpenPackets(ctx, way));
      return NewBindPacketConn(std::move(conn), metadata.UDPAddr());
    }
    if (way.adapter->IsL3Protocol(metadata)) {
      TRY(Resolve(ctx, metadata));
      metadata.host.clear();
    }
    ConnPtr conn = TRY(way.Logged(way.adapter->DialContext(ctx, metadata)));
    return statistic::NewTCPTracker(std::move(conn), way.metadata, way.Tracking());
  }

  Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                       std::string_view local, const AddrPort& remote) override {
    const Way way = TRY(Choose(ctx, NetWork::kUdp, remote));
    if (way.adapter != nullptr) return OpenPackets(ctx, way);
    return dialer::NewDialer(DirectOptions())->ListenPacket(ctx, network, local, remote.Unmap());
  }

 private:
  struct Way {
    MetadataPtr metadata;
    ProxyAdapterPtr adapter;  // null for a direct connection
    RulePtr rule;
    TunnelMode mode;

    template <typename Dialled>
    Dialled Logged(Dialled conn) const {
      if (conn) {
        LogMetadata(*metadata, rule.get(), mode, **conn);
      } else {
        LogMetadataErr(*metadata, rule.get(), *adapter, conn.error());
      }
      return conn;
    }

    statistic::TrackerOptions Tracking() const {
      return {.rule = rule.get(), .push_to_manager = false};
    }
  };

  Status Resolve(const Context& ctx, Metadata& metadata) const {
    if (metadata.Resolved()) return {};
    metadata.dst_ip = TRY(resolver::ResolveIPWithResolver(ctx, metadata.host, resolver_));
    return {};
  }

  Result<Way> Choose(const Context& ctx, NetWork network, const NetAddr& address) const {
    const RoutingPtr routing = Global().routing();
    Way way{std::make_shared<Metadata>(), adapter_, nullptr, routing->mode};
    Metadata& metadata = *way.metadata;
    metadata.network = network;
    metadata.type = InboundType::kInner;
    TRY(metadata.SetRemoteAddr(address));
    if (network == NetWork::kUdp) TRY(Resolve(ctx, metadata));
    if (adapter_ != nullptr || proxy_name_.empty()) return way;

    if (proxy_name_ == kDnsRespectRules) {
      // Otherwise a rule on addresses would ask the very DNS that is being dialled.
      TRY(Resolve(ctx, metadata));
      const Route route = TRY(routing->ResolveMetadata(metadata));
      way.adapter = route.proxy;
      way.rule = route.rule;
    } else {
      way.adapter = routing->FindProxy(proxy_name_);
      if (way.adapter != nullptr) metadata.special_proxy = proxy_name_;
    }
    return way;
  }

  static Result<PacketStreamPtr> OpenPackets(const Context& ctx, const Way& way) {
    if (!way.adapter->SupportUDP()) {
      return Fail("proxy adapter [{}] UDP is not supported", way.adapter->Name());
    }
    PacketConnPtr conn = TRY(way.Logged(way.adapter->ListenPacketContext(ctx, *way.metadata)));
    return statistic::NewUDPTracker(std::move(conn), way.metadata, way.Tracking());
  }

  dialer::Options DirectOptions() const {
    dialer::Options options = {dialer::WithResolver(resolver_)};
    if (!proxy_name_.empty()) options.push_back(dialer::WithInterface(proxy_name_));
    return options;
  }

  const resolver::ResolverPtr resolver_;
  const ProxyAdapterPtr adapter_;
  const std::string proxy_name_;
};

}  // namespace

DialerPtr NewDNSDialer(resolver::ResolverPtr resolver, ProxyAdapterPtr adapter,
                       std::string proxy_name) {
  return std::make_shared<DNSDialer>(std::move(resolver), std::move(adapter),
                                     std::move(proxy_name));
}

}  // namespace kestrune::tunnel
