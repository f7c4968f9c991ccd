#include "core/Corvane/adapter/outboundgroup/group_base.h"

#include <unordered_set>

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/common/batch.h"
#include "core/Corvane/log/log.h"

namespace kestrune::outboundgroup {
namespace {

constexpr Duration kDefaultFailureWindow = 5s;
constexpr int kDefaultMaxFailures = 5;
// Each test of a group's delay test is a connection, and often a TLS handshake, of its own: a
// group of some thousand members must not take the descriptors that the user's connections need.
constexpr size_t kTestsAtOnce = 64;

// The proxies that the first pattern matches, then those of the second, and so on, each name once.
std::vector<ProxyPtr> InPatternOrder(const std::vector<ProxyPtr>& proxies,
                                     const provider::NamePatterns& patterns, bool keep_rest) {
  std::vector<ProxyPtr> ordered;
  std::unordered_set<std::string_view> placed;
  for (size_t pass = 0; pass < patterns.size() + keep_rest; ++pass) {
    for (const ProxyPtr& proxy : proxies) {
      const bool wanted = pass == patterns.size() || patterns[pass].Search(proxy->Name());
      if (wanted && placed.insert(proxy->Name()).second) ordered.push_back(proxy);
    }
  }
  return ordered;
}

}  // namespace

// A protocol that sends its handshake with the first write only shows then whether the dial worked.
class GroupBase::FirstWriteWatch final : public ConnWrapper {
 public:
  FirstWriteWatch(ConnPtr conn, std::weak_ptr<GroupBase> group, AdapterType member_type)
      : ConnWrapper(std::move(conn)), group_(std::move(group)), member_type_(member_type) {}

  Status Write(ByteView bytes) override { return Report(inner_->Write(bytes)); }
  Status WriteParts(std::span<const ByteView> parts) override {
    return Report(inner_->WriteParts(parts));
  }
  // It only watches: a connection that broke ends so beneath it.
  void Abort() override { inner_->Abort(); }

 private:
  Status Report(Status written) {
    if (const auto group = std::exchange(group_, {}).lock()) {
      written ? group->OnDialSuccess() : group->OnDialFailed(member_type_, written.error());
    }
    return written;
  }

  std::weak_ptr<GroupBase> group_;
  const AdapterType member_type_;
};

GroupBase::GroupBase(AdapterType type, GroupCommonOption option, MemberSources sources)
    : type_(type), option_(std::move(option)), sources_(std::move(sources)) {}

void GroupBase::Touch() {
  for (const ProxyProviderPtr& provider : sources_.providers) provider->Touch();
}

GroupBase::Members GroupBase::GetProxies(bool touch) {
  if (touch) Touch();
  // Versions only grow, so their sum changes whenever one does.
  uint64_t version = 0;
  for (const ProxyProviderPtr& provider : sources_.providers) version += provider->Version();
  const std::lock_guard lock(members_mutex_);
  if (!members_ || version != members_version_) {
    members_ = std::make_shared<const std::vector<ProxyPtr>>(Collect());
    members_version_ = version;
  }
  return members_;
}

std::vector<ProxyPtr> GroupBase::Collect() const {
  const provider::NamePatterns& filters = sources_.filters;
  std::vector<ProxyPtr> members;
  for (const ProxyProviderPtr& provider : sources_.providers) {
    std::vector<ProxyPtr> offered = provider->Proxies();
    // What the group lists by name is not filtered.
    if (!filters.empty() && provider->VehicleType() != VehicleType::kCompatible) {
      offered = InPatternOrder(offered, filters, /*keep_rest=*/false);
    }
    members.insert(members.end(), offered.begin(), offered.end());
  }
  if (sources_.providers.size() > 1 && filters.size() > 1) {
    members = InPatternOrder(members, filters, /*keep_rest=*/true);
  }
  std::erase_if(members, [this](const ProxyPtr& member) {
    return sources_.exclude_filters.AnyMatches(member->Name()) ||
           provider::ListsType(option_.exclude_type, ToString(member->Type()));
  });
  if (members.empty()) members.push_back(sources_.empty_fallback);
  return members;
}

ProxyPtr GroupBase::FindMember(std::string_view name) {
  const Members members = GetProxies(false);
  for (const ProxyPtr& member : *members) {
    if (member->Name() == name) return member;
  }
  return nullptr;
}

Value GroupBase::MarshalJSON() {
  ValueList names;
  for (const ProxyPtr& member : Proxies()) names.push_back(member->Name());
  Value json = ValueMap{{"type", ToString(type_)},
                        {"testUrl", option_.url},
                        {"hidden", option_.hidden},
                        {"icon", option_.icon},
                        {"emptyFallback", sources_.empty_fallback->Name()}};
  json.Set("all", std::move(names));
  if (type_ != AdapterType::kLoadBalance) json.Set("now", Now());
  if (type_ != AdapterType::kSelector) json.Set("expectedStatus", option_.expected_status);
  return json;
}

Result<ConnPtr> GroupBase::DialContext(const Context& ctx, Metadata& metadata) {
  const ProxyPtr member = Unwrap(metadata, true);
  Result<ConnPtr> conn = member->DialContext(ctx, metadata);
  if (conn) (*conn)->AppendToChains(*this);
  // The user's own choice stands whatever its health.
  if (type_ == AdapterType::kSelector) return conn;
  if (!conn) {
    OnDialFailed(member->Type(), conn.error());
  } else if (NeedHandshake(**conn)) {
    return std::make_shared<FirstWriteWatch>(*conn, weak_from_this(), member->Type());
  }
  return conn;
}

Result<PacketConnPtr> GroupBase::ListenPacketContext(const Context& ctx, Metadata& metadata) {
  const ProxyPtr member = Unwrap(metadata, true);
  Result<PacketConnPtr> conn = member->ListenPacketContext(ctx, metadata);
  if (conn) {
    (*conn)->AppendToChains(*this);
  } else if (type_ == AdapterType::kURLTest) {
    OnDialFailed(member->Type(), conn.error());
  }
  return conn;
}

Result<std::map<std::string, uint16_t>> GroupBase::URLTest(
    const Context& ctx, const std::string& url, const IntRanges<uint16_t>& expected_status) {
  Batch<uint16_t> tests({}, kTestsAtOnce);
  for (const ProxyPtr& member : Proxies()) {
    tests.Go(member->Name(), [&, member]() -> Result<uint16_t> {
      // One whose turn comes too late is left out, as one that timed out.
      TRY(ctx.Check());
      return member->URLTest(ctx, url, expected_status);
    });
  }
  tests.Wait();
  std::map<std::string, uint16_t> delays;
  for (const auto& [name, delay] : tests.Results()) {
    if (delay) delays[name] = *delay;
  }
  if (delays.empty()) return Fail("get delay: all proxies timeout");
  return delays;
}

void GroupBase::OnDialFailed(AdapterType member_type, const Error& error) {
  // A built-in has no server that could be down.
  if (member_type <= AdapterType::kPass || error.Is(kErrNotSupport) || checking_) return;
  if (!Contains(error.text(), kErrConnectionRefused.text) && !HasFailedTooOften()) return;
  if (checking_.exchange(true)) return;
  const bool started = Spawn([self = shared_from_this()] {
    const ScopeExit done([&] {
      self->checking_ = false;
      self->OnDialSuccess();
    });
    self->HealthCheck();
  });
  if (!started) checking_ = false;
}

bool GroupBase::HasFailedTooOften() {
  const std::lock_guard lock(failures_mutex_);
  const Duration window = option_.timeout > 0 ? option_.timeout * 1ms : kDefaultFailureWindow;
  if (++failures_ == 1) {
    log::Debugln("ProxyGroup: {} first failed", Name());
    first_failure_ = kestrune::Now();
    return false;
  }
  if (kestrune::Now() - first_failure_ > window) {
    failures_ = 0;
    return false;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", Name(), failures_);
  if (failures_ < (option_.max_failed_times != 0 ? option_.max_failed_times : kDefaultMaxFailures))
    return false;
  log::Warnln("because {} failed multiple times, activate health check", Name());
  return true;
}

void GroupBase::OnDialSuccess() {
  const std::lock_guard lock(failures_mutex_);
  if (!checking_) failures_ = 0;
}

void GroupBase::HealthCheck() {
  TaskGroup checks;
  for (const ProxyProviderPtr& provider : sources_.providers) {
    checks.Spawn([provider] { provider->HealthCheck(); });
  }
  checks.Wait();
}

}  // namespace kestrune::outboundgroup
