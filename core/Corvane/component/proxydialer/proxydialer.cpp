/*
 * Dials and listens through a proxy adapter on the engine's own behalf, so the metadata it hands
 * over is of the inner type. A dialer either holds its adapter from the start or looks one up by
 * name at each call; the second kind then builds a short-lived dialer of the first kind and
 * forwards to it. The names passed on the way travel in the context, so a chain that returns to
 * one of them fails before it dials again.
 */
#include "core/Corvane/component/proxydialer/proxydialer.h"

#include "core/Corvane/common/net/wrappers.h"

namespace kestrune::proxydialer {
namespace {

// The proxies that a dial is already going through. Each one deepens the task's stack.
constexpr ContextKey<std::vector<std::string>> kHops;
// Bounds the depth even when no name repeats: a context that already holds 16 names is refused a
// seventeenth.
constexpr size_t kMaxHops = 16;

// Shared by all dialers. While it is null, connections are handed out without being listed.
constinit std::atomic<ConnPtr (*)(ConnPtr, MetadataPtr)> tracker = nullptr;

Result<MetadataPtr> InnerMetadata(NetWork network, const NetAddr& address) {
  auto metadata = std::make_shared<Metadata>();
  metadata->network = network;
  metadata->type = InboundType::kInner;
  TRY(metadata->SetRemoteAddr(address));
  return metadata;
}

class ProxyDialer final : public Dialer {
 public:
  ProxyDialer(ProxyAdapterPtr adapter, bool statistic)
      : adapter_(std::move(adapter)), statistic_(statistic) {}

  Result<StreamPtr> DialContext(const Context& ctx, std::string_view network,
                                const NetAddr& address) override {
    // A packet connection takes its own path, which doesn't pass the tracker whatever `statistic_`
    // says. Any network that doesn't start with "udp" is dialed as TCP.
    if (network.starts_with("udp")) return DialPackets(ctx, address);
    const MetadataPtr metadata = TRY(InnerMetadata(NetWork::kTcp, address));
    ConnPtr conn = TRY(adapter_->DialContext(ctx, *metadata));
    // Loaded once, so that the null test and the call see the same pointer.
    const auto track = tracker.load();
    return statistic_ && track != nullptr ? track(std::move(conn), metadata) : conn;
  }

  Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view, std::string_view,
                                       const AddrPort& remote) override {
    const MetadataPtr metadata = TRY(InnerMetadata(NetWork::kUdp, remote));
    return TRY(Listen(ctx, *metadata));
  }

 private:
  Result<PacketConnPtr> Listen(const Context& ctx, Metadata& metadata) {
    if (!adapter_->SupportUDP()) {
      return Fail("proxy adapter [{}] UDP is not supported", adapter_->Name());
    }
    return adapter_->ListenPacketContext(ctx, metadata);
  }

  Result<StreamPtr> DialPackets(const Context& ctx, const NetAddr& address) {
    const MetadataPtr metadata = TRY(InnerMetadata(NetWork::kUdp, address));
    const PacketConnPtr conn = TRY(Listen(ctx, *metadata));
    // The stream is bound to one peer address, so a target that is still a name has to be resolved
    // before UDPAddr is read.
    if (!metadata->Resolved()) TRY(conn->ResolveUDP(ctx, *metadata));
    return NewBindPacketConn(conn, metadata->UDPAddr());
  }

  const ProxyAdapterPtr adapter_;
  const bool statistic_;
};

class ByNameProxyDialer final : public Dialer {
 public:
  ByNameProxyDialer(std::string name, Tunnel& tunnel) : name_(std::move(name)), tunnel_(tunnel) {}

  Result<StreamPtr> DialContext(const Context& ctx, std::string_view network,
                                const NetAddr& address) override {
    // The adapter gets `onward` and not `ctx`: a by-name dial nested in this one then finds this
    // name among the hops.
    const Context onward = TRY(AddHop(ctx));
    return TRY(Find()).DialContext(onward, network, address);
  }

  Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                       std::string_view local, const AddrPort& remote) override {
    const Context onward = TRY(AddHop(ctx));
    return TRY(Find()).ListenPacket(onward, network, local, remote);
  }

 private:
  Result<ProxyDialer> Find() const {
    ProxyPtr proxy = tunnel_.FindProxy(name_);
    if (proxy == nullptr) return Fail("proxyName[{}] not found", name_);
    return ProxyDialer(std::move(proxy), /*statistic=*/true);
  }

  // Extends a copy, so the caller's context keeps its own list and two dials from it don't count
  // as each other's hops. With hops [a, b], a dial through c passes on [a, b, c], while one
  // through a fails.
  Result<Context> AddHop(const Context& ctx) const {
    TRY(CheckNoLoop(ctx, name_));
    std::vector<std::string> hops;
    if (const auto* before = ctx.Get(kHops)) hops = *before;
    hops.push_back(name_);
    return ctx.WithValue(kHops, std::move(hops));
  }

  const std::string name_;
  // Held by reference, so the tunnel has to outlive the dialer.
  Tunnel& tunnel_;
};

}  // namespace

DialerPtr New(ProxyAdapterPtr adapter, bool statistic) {
  return std::make_shared<ProxyDialer>(std::move(adapter), statistic);
}

DialerPtr NewByName(std::string proxy_name, Tunnel& tunnel) {
  return std::make_shared<ByNameProxyDialer>(std::move(proxy_name), tunnel);
}

Status CheckNoLoop(const Context& ctx, std::string_view proxy_name) {
  const auto* hops = ctx.Get(kHops);
  if (hops != nullptr && (hops->size() >= kMaxHops ||
                          std::find(hops->begin(), hops->end(), proxy_name) != hops->end())) {
    return Fail("dialer-proxy [{}] leads back to itself", proxy_name);
  }
  return {};
}

void SetTracker(ConnPtr (*track)(ConnPtr, MetadataPtr)) { tracker = track; }

}  // namespace kestrune::proxydialer
