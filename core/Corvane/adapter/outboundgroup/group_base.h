// What the kinds of group have in common: the members, drawn from the providers through the
// filters, and the count of failed dials that sets off a health check. A kind adds its choice, as
// Unwrap.
#pragma once

#include <atomic>
#include <mutex>

#include "core/Corvane/adapter/outboundgroup/group.h"
#include "core/Corvane/adapter/outboundgroup/group_option.h"

namespace kestrune::outboundgroup {

class GroupBase : public ProxyGroup, public std::enable_shared_from_this<GroupBase> {
 public:
  const std::string& Name() const override { return option_.name; }
  AdapterType Type() const override { return type_; }
  std::string Addr() const override { return {}; }
  kestrune::ProxyInfo ProxyInfo() const override { return {}; }
  bool Hidden() const override { return option_.hidden; }
  const std::string& Icon() const override { return option_.icon; }
  const std::vector<ProxyProviderPtr>& Providers() const override { return sources_.providers; }
  std::vector<ProxyPtr> Proxies() override { return *GetProxies(false); }
  bool SupportUOT() override { return false; }
  void Close() override {}

  std::string Now() override { return Unwrap({}, false)->Name(); }
  bool SupportUDP() override { return !option_.disable_udp && Unwrap({}, false)->SupportUDP(); }
  bool IsL3Protocol(const Metadata& metadata) override {
    return Unwrap(metadata, false)->IsL3Protocol(metadata);
  }

  void Touch() override;
  Value MarshalJSON() override;
  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override;
  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override;
  Result<std::map<std::string, uint16_t>> URLTest(
      const Context& ctx, const std::string& url,
      const IntRanges<uint16_t>& expected_status) override;

 protected:
  using Members = std::shared_ptr<const std::vector<ProxyPtr>>;

  GroupBase(AdapterType type, GroupCommonOption option, MemberSources sources);

  const GroupCommonOption& option() const { return option_; }
  const ProxyPtr& empty_fallback() const { return sources_.empty_fallback; }
  // Never empty.
  Members GetProxies(bool touch);
  // Null when there is none of that name.
  ProxyPtr FindMember(std::string_view name);
  bool IsAlive(const ProxyPtr& member) const { return member->AliveForTestUrl(option_.url); }

  // Has every provider check its proxies, and waits for that.
  virtual void HealthCheck();

 private:
  class FirstWriteWatch;

  std::vector<ProxyPtr> Collect() const;
  void OnDialFailed(AdapterType member_type, const Error& error);
  void OnDialSuccess();
  bool HasFailedTooOften();

  const AdapterType type_;
  const GroupCommonOption option_;
  const MemberSources sources_;

  std::mutex members_mutex_;
  Members members_;
  uint64_t members_version_ = 0;

  std::mutex failures_mutex_;
  int failures_ = 0;
  TimePoint first_failure_;
  std::atomic<bool> checking_ = false;
};

}  // namespace kestrune::outboundgroup
