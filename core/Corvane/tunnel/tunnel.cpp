/*
 * Hands each connection and datagram on with the routing snapshot that is current at that moment,
 * and replaces the snapshot when a setting changes. Readers load a shared pointer and keep what
 * they got. The setters go through Change, which copies the state, edits the copy and swaps it in,
 * so nobody sees a half-made configuration.
 */
#include "core/Corvane/tunnel/tunnel.h"

#include "core/Corvane/component/sniffer/dispatcher.h"
#include "core/Corvane/tunnel/tcp_path.h"
#include "core/Corvane/tunnel/udp_path.h"

namespace kestrune::tunnel {

Dispatcher::Dispatcher() : udp_(std::make_shared<UdpPath>()) {}

Dispatcher::~Dispatcher() { udp_->Close(); }

void Dispatcher::HandleTCPConn(StreamPtr conn, MetadataPtr metadata) {
  ServeStream(routing(), std::move(conn), std::move(metadata));
}

void Dispatcher::HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) {
  udp_->Enqueue(routing(), std::make_shared<PacketAdapter>(std::move(packet), std::move(metadata)));
}

NatTable* Dispatcher::NatTable() { return &udp_->nat(); }

std::shared_ptr<const ProxyProviderMap> Dispatcher::Providers() const {
  return routing()->providers;
}

std::shared_ptr<const RuleProviderMap> Dispatcher::RuleProviders() const {
  return routing()->rule_providers;
}

ProxyMap Dispatcher::ProxiesWithProviders() const {
  // One load serves both maps; with two, an update in between could pair old proxies with new
  // providers.
  const RoutingPtr current = routing();
  ProxyMap all = *current->proxies;
  for (const auto& [name, provider] : *current->providers) {
    for (const ProxyPtr& proxy : provider->Proxies()) all[proxy->Name()] = proxy;
  }
  return all;
}

void Dispatcher::UpdateRules(std::vector<RulePtr> rules, rules::SubRules sub_rules,
                             RuleProviderMap providers) {
  // Built ahead of Change, so that the mutex is not held while the rules are wrapped.
  auto list = std::make_shared<rules::RuleList>(rules::RuleList::WithStatistics(std::move(rules)));
  Change([&](Routing& routing) {
    routing.rules = std::move(list);
    routing.sub_rules = std::make_shared<rules::SubRules>(std::move(sub_rules));
    routing.rule_providers = std::make_shared<RuleProviderMap>(std::move(providers));
  });
}

void Dispatcher::UpdateProxies(ProxyMap proxies, ProxyProviderMap providers) {
  Change([&](Routing& routing) {
    routing.proxies = std::make_shared<ProxyMap>(std::move(proxies));
    routing.providers = std::make_shared<ProxyProviderMap>(std::move(providers));
  });
}

void Dispatcher::UpdateSniffer(std::shared_ptr<sniffer::Dispatcher> sniffer) {
  Change([&](Routing& routing) {
    // Asked before the move below, which leaves `sniffer` null.
    routing.sniffing = sniffer != nullptr && sniffer->Enable();
    routing.sniffer = std::move(sniffer);
  });
}

void Dispatcher::SetSniffing(bool sniffing) {
  Change([&](Routing& routing) {
    routing.sniffing = sniffing && routing.sniffer != nullptr && routing.sniffer->Enable();
  });
}

void Dispatcher::SetMode(TunnelMode mode) {
  Change([&](Routing& routing) { routing.mode = mode; });
}

void Dispatcher::SetStatus(TunnelStatus status) {
  Change([&](Routing& routing) { routing.status = status; });
}

void Dispatcher::SetFindProcessMode(process::FindProcessMode mode) {
  Change([&](Routing& routing) { routing.find_process_mode = mode; });
}

// The mutex orders the writers: without it two of them could copy the same state, and the later
// swap would undo the earlier change. `change` must not call a setter in turn, since the mutex is
// not recursive.
void Dispatcher::Change(const std::function<void(Routing&)>& change) {
  RoutingPtr replaced;  // released after the lock: it may be the end of a whole configuration
  const std::lock_guard lock(change_mutex_);
  auto next = std::make_shared<Routing>(*routing());
  change(*next);
  replaced = routing_.Swap(std::move(next));
}

Dispatcher& Global() {
  // Never destroyed: connections still run while the process ends.
  static auto* const dispatcher = new Dispatcher;
  return *dispatcher;
}

}  // namespace kestrune::tunnel
