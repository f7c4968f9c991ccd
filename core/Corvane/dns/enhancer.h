// What the local DNS server remembers of its answers: the fake addresses that it gave, and which
// name each real address was for.
#pragma once

#include "core/Corvane/common/lru_cache.h"
#include "core/Corvane/component/fakeip/pool.h"
#include "core/Corvane/component/fakeip/skipper.h"
#include "core/Corvane/component/resolver/enhancer.h"

namespace kestrune::dns {

struct EnhancerConfig {
  bool ipv6 = false;
  DNSMode enhanced_mode = DNSMode::kNormal;
  fakeip::PoolPtr fake_ip_pool;
  fakeip::PoolPtr fake_ip_pool6;
  std::optional<fakeip::Skipper> fake_ip_skipper;
  int fake_ip_ttl = 1;
  bool use_hosts = true;
};

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  explicit ResolverEnhancer(EnhancerConfig config) : config_(std::move(config)) {}

  const EnhancerConfig& config() const { return config_; }

  bool FakeIPEnabled() const override { return config_.enhanced_mode == DNSMode::kFakeIP; }
  bool MappingEnabled() const override {
    return FakeIPEnabled() || config_.enhanced_mode == DNSMode::kMapping;
  }
  bool IsFakeIP(const IpAddr& ip) const override { return PoolOf(ip.Unmap()) != nullptr; }
  std::optional<std::string> FindHostByIP(const IpAddr& ip) override;
  Status FlushFakeIP() override;
  void StoreFakePoolState() override;

  void InsertHostByIP(const IpAddr& ip, const std::string& host);
  // Before it is installed: takes over the mappings of the one before it, which may be null.
  void PatchFrom(const resolver::EnhancerPtr& previous);

 private:
  fakeip::Pool* PoolOf(const IpAddr& ip) const;
  std::vector<fakeip::Pool*> Pools() const;

  const EnhancerConfig config_;
  LruCache<IpAddr, std::string> mapping_{{.size = 4096}};
};

std::shared_ptr<ResolverEnhancer> NewEnhancer(EnhancerConfig config);

}  // namespace kestrune::dns
