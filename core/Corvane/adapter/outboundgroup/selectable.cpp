// The kinds of group whose member the user can fix: select, url-test and fallback.

#include "core/Corvane/adapter/outboundgroup/group_base.h"
#include "core/Corvane/adapter/outboundgroup/kinds.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/constant/test_url.h"

namespace kestrune::outboundgroup {
namespace {

class SelectAbleGroup : public GroupBase, public SelectAble {
 public:
  SelectAbleGroup(AdapterType type, GroupCommonOption option, MemberSources sources)
      : GroupBase(type, std::move(option), std::move(sources)) {}

  Status Set(const std::string& name) override {
    if (!FindMember(name)) return Fail("proxy not exist");
    ForceSet(name);
    return {};
  }

  void ForceSet(const std::string& name) override { selected_.Store(name); }

  Value MarshalJSON() override {
    Value json = GroupBase::MarshalJSON();
    if (Type() != AdapterType::kSelector) {
      json.Set("fixed", selected_.Load());
    } else if (option().url == DefaultTestURL()) {
      json.Set("testUrl", "");  // so that a viewer applies its own default
    }
    return json;
  }

 protected:
  TypedValue<std::string> selected_;
};

class Selector final : public SelectAbleGroup {
 public:
  using SelectAbleGroup::SelectAbleGroup;

  ProxyPtr Unwrap(const Metadata&, bool touch) override {
    const Members members = GetProxies(touch);
    const ProxyPtr chosen = FindMember(selected_.Load());
    return chosen ? chosen : members->front();
  }
};

class Fallback final : public SelectAbleGroup {
 public:
  using SelectAbleGroup::SelectAbleGroup;

  ProxyPtr Unwrap(const Metadata&, bool touch) override {
    const Members members = GetProxies(touch);
    if (const std::string name = selected_.Load(); !name.empty()) {
      const ProxyPtr fixed = FindMember(name);
      if (fixed && IsAlive(fixed)) return fixed;
      if (fixed) selected_.CompareAndSwap(name, "");
    }
    for (const ProxyPtr& member : *members) {
      if (IsAlive(member)) return member;
    }
    return members->front();
  }

  // A member that counts as dead is tested first, or the next connection would drop the choice.
  Status Set(const std::string& name) override {
    if (const ProxyPtr member = FindMember(name); member && !IsAlive(member)) {
      const auto expected = NewUnsignedRanges<uint16_t>(option().expected_status);
      (void)member->URLTest(Context().WithTimeout(5s), option().url,
                            expected.value_or(IntRanges<uint16_t>()));
    }
    return SelectAbleGroup::Set(name);
  }
};

class Fastest final : public SelectAbleGroup {
 public:
  Fastest(GroupCommonOption option, MemberSources sources, uint16_t tolerance)
      : SelectAbleGroup(AdapterType::kURLTest, std::move(option), std::move(sources)),
        tolerance_(tolerance) {}

  ProxyPtr Unwrap(const Metadata&, bool touch) override {
    const Members members = GetProxies(touch);
    const std::lock_guard lock(mutex_);
    // The stand-in is not kept: it would carry traffic long after a provider has loaded.
    if (!current_ || current_ == empty_fallback() || kestrune::Now() >= valid_until_) {
      current_ = Choose(*members);
      valid_until_ = After(10s);
    }
    return current_;
  }

  void ForceSet(const std::string& name) override {
    SelectAbleGroup::ForceSet(name);
    ChooseAgain();
  }

  Result<std::map<std::string, uint16_t>> URLTest(
      const Context& ctx, const std::string&, const IntRanges<uint16_t>& expected_status) override {
    return GroupBase::URLTest(ctx, option().url, expected_status);
  }

 private:
  void HealthCheck() override {
    ChooseAgain();
    GroupBase::HealthCheck();
    ChooseAgain();
  }

  void ChooseAgain() {
    const std::lock_guard lock(mutex_);
    valid_until_ = kExpired;
  }

  ProxyPtr Choose(const std::vector<ProxyPtr>& members) const {
    const auto delay = [this](const ProxyPtr& member) -> int {
      return member->LastDelayForTestUrl(option().url);
    };
    const std::string fixed = selected_.Load();
    ProxyPtr best;
    ProxyPtr kept;  // by name, since an updated provider has new objects
    for (const ProxyPtr& member : members) {
      if (!IsAlive(member)) continue;
      if (!fixed.empty() && member->Name() == fixed) return member;
      if (!best || delay(member) < delay(best)) best = member;
      if (!kept && current_ && member->Name() == current_->Name()) kept = member;
    }
    if (kept && delay(kept) <= delay(best) + tolerance_) return kept;
    return best ? best : members.front();
  }

  const int tolerance_;
  std::mutex mutex_;
  ProxyPtr current_;
  TimePoint valid_until_;
};

}  // namespace

ProxyGroupPtr NewSelector(GroupCommonOption option, MemberSources sources, std::string selected) {
  const auto group =
      std::make_shared<Selector>(AdapterType::kSelector, std::move(option), std::move(sources));
  group->ForceSet(selected);
  return group;
}

ProxyGroupPtr NewSelector(std::string name, ProxyPtr empty_fallback,
                          std::vector<ProxyProviderPtr> providers) {
  return NewSelector(
      {.name = std::move(name)},
      {.providers = std::move(providers), .empty_fallback = std::move(empty_fallback)}, "");
}

ProxyGroupPtr NewURLTest(GroupCommonOption option, MemberSources sources, uint16_t tolerance) {
  return std::make_shared<Fastest>(std::move(option), std::move(sources), tolerance);
}

ProxyGroupPtr NewFallback(GroupCommonOption option, MemberSources sources) {
  return std::make_shared<Fallback>(AdapterType::kFallback, std::move(option), std::move(sources));
}

}  // namespace kestrune::outboundgroup
