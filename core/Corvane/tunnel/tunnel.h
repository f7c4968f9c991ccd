// The dispatcher: every inbound hands it its connections and datagrams, and it routes, dials,
// counts and relays them. Any task may call it. An update never waits and never touches connections
// that are under way.
#pragma once

#include "core/Corvane/common/callback.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/constant/tunnel.h"
#include "core/Corvane/tunnel/routing.h"

namespace kestrune::tunnel {

class UdpPath;

class Dispatcher final : public Tunnel, public ProviderTunnel {
 public:
  Dispatcher();
  ~Dispatcher() override;

  void HandleTCPConn(StreamPtr conn, MetadataPtr metadata) override;
  void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) override;
  kestrune::NatTable* NatTable() override;
  ProxyPtr FindProxy(std::string_view name) override { return routing()->FindProxy(name); }

  // The current state: its status, modes, rules, proxies and whether it is sniffing.
  RoutingPtr routing() const { return routing_.Load(); }
  std::shared_ptr<const ProxyProviderMap> Providers() const override;
  std::shared_ptr<const RuleProviderMap> RuleProviders() const override;
  Callback<RuleProviderPtr>& RuleUpdateCallback() override { return rule_updates_; }
  // The configured proxies and those of every provider, which win where names clash.
  ProxyMap ProxiesWithProviders() const;

  // What these replace closes itself once the last connection that is being routed lets go of it.
  // The main rules come unwrapped: routing()->rules->rules() has them in their RuleWrappers.
  void UpdateRules(std::vector<RulePtr> rules, rules::SubRules sub_rules,
                   RuleProviderMap providers);
  void UpdateProxies(ProxyMap proxies, ProxyProviderMap providers);
  // May be null.
  void UpdateSniffer(std::shared_ptr<sniffer::Dispatcher> sniffer);

  // Does nothing without an enabled sniffer.
  void SetSniffing(bool sniffing);
  void SetMode(TunnelMode mode);
  void SetStatus(TunnelStatus status);
  void SetFindProcessMode(process::FindProcessMode mode);

 private:
  void Change(const std::function<void(Routing&)>& change);

  std::mutex change_mutex_;
  TypedValue<RoutingPtr> routing_{std::make_shared<Routing>()};
  Callback<RuleProviderPtr> rule_updates_;
  const std::shared_ptr<UdpPath> udp_;
};

// The one of this process.
Dispatcher& Global();

}  // namespace kestrune::tunnel
