/*
 * Leads an address back to the name that it was given for. Fake addresses are looked up in the
 * pool whose range holds them, others in the mapping cache that InsertHostByIP fills. PatchFrom
 * carries both over from a previous enhancer.
 */
#include "core/Corvane/dns/enhancer.h"

namespace kestrune::dns {

std::vector<fakeip::Pool*> ResolverEnhancer::Pools() const {
  std::vector<fakeip::Pool*> pools = {config_.fake_ip_pool.get(), config_.fake_ip_pool6.get()};
  std::erase(pools, nullptr);
  return pools;
}

fakeip::Pool* ResolverEnhancer::PoolOf(const IpAddr& ip) const {
  fakeip::Pool* pool = (ip.Is4() ? config_.fake_ip_pool : config_.fake_ip_pool6).get();
  return FakeIPEnabled() && pool != nullptr && pool->Contains(ip) ? pool : nullptr;
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const IpAddr& ip) {
  const IpAddr plain = ip.Unmap();
  // An address inside a pool gets the pool's answer even if that is none; the mapping isn't tried
  // after it.
  if (fakeip::Pool* pool = PoolOf(plain)) return pool->LookBack(plain);
  return mapping_.Get(plain);
}

void ResolverEnhancer::InsertHostByIP(const IpAddr& ip, const std::string& host) {
  if (MappingEnabled()) mapping_.Set(ip, host);
}

Status ResolverEnhancer::FlushFakeIP() {
  for (fakeip::Pool* pool : Pools()) TRY(pool->FlushFakeIP());
  return {};
}

void ResolverEnhancer::StoreFakePoolState() {
  for (fakeip::Pool* pool : Pools()) pool->StoreState();
}

void ResolverEnhancer::PatchFrom(const resolver::EnhancerPtr& previous) {
  // The cast gives null for a null `previous` as well as for another kind of enhancer, and then
  // nothing is taken over.
  auto* before = dynamic_cast<ResolverEnhancer*>(previous.get());
  if (before == nullptr) return;
  if (MappingEnabled()) before->mapping_.CloneTo(mapping_);
  for (fakeip::Pool* pool : Pools()) {
    for (const fakeip::Pool* old : before->Pools()) pool->CloneFrom(*old);
  }
}

std::shared_ptr<ResolverEnhancer> NewEnhancer(EnhancerConfig config) {
  return std::make_shared<ResolverEnhancer>(std::move(config));
}

}  // namespace kestrune::dns
