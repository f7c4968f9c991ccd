// Named sources of proxies and of rules that can be updated while the engine runs. Any task may
// call any operation.
#pragma once

#include "core/Corvane/common/hash_type.h"
#include "core/Corvane/constant/adapter.h"
#include "core/Corvane/constant/rule.h"

namespace kestrune {

template <typename T>
class Callback;

enum class ProviderType { kProxy, kRule };
enum class VehicleType { kFile, kHttp, kCompatible, kInline };
// The values are also the behaviour's byte in a binary rule set.
enum class RuleBehavior : uint8_t { kDomain, kIPCIDR, kClassical };
enum class RuleFormat { kYaml, kText, kMrs };

std::string_view ToString(ProviderType type);
std::string_view ToString(VehicleType type);
std::string_view ToString(RuleBehavior behavior);
std::string_view ToString(RuleFormat format);

Result<RuleBehavior> ParseBehavior(std::string_view text);
// The empty text is YAML.
Result<RuleFormat> ParseRuleFormat(std::string_view text);

// Where a provider's content comes from, and where its copy is kept.
class Vehicle {
 public:
  struct Content {
    std::string bytes;
    HashType hash;
  };

  virtual ~Vehicle() = default;

  virtual VehicleType Type() const = 0;
  virtual std::string Path() const = 0;
  virtual std::string Url() const = 0;
  // The proxy that downloads go through, or "" for the rules' choice.
  virtual std::string Proxy() const = 0;

  // Content that is known to be unchanged comes as `previous` without bytes.
  virtual Result<Content> Read(const Context& ctx, const HashType& previous) = 0;
  virtual Status Write(std::string_view bytes) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

class Provider {
 public:
  virtual ~Provider() = default;

  virtual const std::string& Name() const = 0;
  virtual ProviderType Type() const = 0;
  virtual kestrune::VehicleType VehicleType() const = 0;
  virtual int Count() const = 0;
  virtual Value MarshalJSON() = 0;

  // Loads it for the first time and starts its background work, which Close ends.
  virtual Status Initial() = 0;
  virtual Status Update() = 0;
  virtual void Close() = 0;
};
using ProviderPtr = std::shared_ptr<Provider>;

class ProxyProvider : public Provider {
 public:
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Changes whenever the list does.
  virtual uint32_t Version() const = 0;
  // Marks it as in use, which keeps lazy health checks running.
  virtual void Touch() = 0;

  virtual void HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual void RegisterHealthCheckTask(const std::string& url,
                                       const IntRanges<uint16_t>& expected_status,
                                       const std::string& filter, unsigned interval_seconds) = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;
using ProxyProviderMap = std::map<std::string, ProxyProviderPtr, std::less<>>;

// One loaded version of a rule set.
class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;

  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
};

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual std::shared_ptr<const RuleStrategy> Strategy() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;
using RuleProviderMap = std::map<std::string, RuleProviderPtr, std::less<>>;

// The dispatcher as providers and the rules that name them see it.
class ProviderTunnel {
 public:
  virtual ~ProviderTunnel() = default;

  virtual std::shared_ptr<const ProxyProviderMap> Providers() const = 0;
  virtual std::shared_ptr<const RuleProviderMap> RuleProviders() const = 0;
  // A rule provider emits itself here after every update.
  virtual Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace kestrune
