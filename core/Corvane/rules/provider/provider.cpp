/*
 * Turns one configuration entry into a provider that answers matches from a strategy, which can be
 * replaced while matches run. Inline providers keep the strategy built from their payload. The
 * others own a Fetcher, which hands the bytes it gets to Parse; the commit that Parse returns
 * stores the new strategy and then tells the tunnel.
 */
#include "core/Corvane/rules/provider/provider.h"

#include "base/record.h"
#include "base/time_text.h"
#include "core/Corvane/common/callback.h"
#include "core/Corvane/component/resource/source_option.h"
#include "core/Corvane/rules/provider/bundle.h"
#include "core/Corvane/rules/provider/strategy.h"

namespace kestrune::rules {
namespace {

// Of the fields added here only `behavior` is required; the others stay empty when the entry
// leaves them out.
struct RuleProviderSchema : resource::SourceOption {
  std::string behavior;
  std::string format;
  std::string path_in_bundle;
  std::vector<std::string> payload;

  static void Describe(FieldTable<RuleProviderSchema>& field) {
    field.Base<resource::SourceOption>();
    field("behavior", &RuleProviderSchema::behavior, kRequired);
    field("format", &RuleProviderSchema::format);
    field("path-in-bundle", &RuleProviderSchema::path_in_bundle);
    field("payload", &RuleProviderSchema::payload);
  }
};

class BaseProvider : public RuleProvider {
 public:
  BaseProvider(std::string name, RuleBehavior behavior, RuleFormat format,
               const std::vector<std::string>& payload)
      : name_(std::move(name)),
        behavior_(behavior),
        format_(format),
        strategy_(
            NewStrategy(behavior, std::vector<std::string_view>(payload.begin(), payload.end()))) {}

  const std::string& Name() const override { return name_; }
  ProviderType Type() const override { return ProviderType::kRule; }
  RuleBehavior Behavior() const override { return behavior_; }
  // Returns a reference of the caller's own, so a match that is under way keeps its set alive
  // while a commit stores the next one. Two calls may therefore give different sets; a caller that
  // needs a consistent view should hold on to one result.
  StrategyPtr Strategy() const override { return strategy_.Load(); }
  int Count() const override { return Strategy()->Count(); }
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    return Strategy()->Match(metadata, helper);
  }

 protected:
  // The time comes from the derived class, as an inline provider keeps its own and a fetched one
  // has it in the fetcher.
  Value Describe(resource::WallTime updated_at) const {
    return ValueMap{{"behavior", ToString(behavior_)},
                    {"format", ToString(format_)},
                    {"name", name_},
                    {"ruleCount", Count()},
                    {"type", ToString(Type())},
                    {"vehicleType", ToString(VehicleType())},
                    {"updatedAt", FormatRfc3339(updated_at)}};
  }

  const std::string name_;
  const RuleBehavior behavior_;
  const RuleFormat format_;
  TypedValue<StrategyPtr> strategy_;
};

// Its rules are fixed at construction. Update has nothing to read and only moves the time, and
// Initial and Close have nothing to do.
class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                 const std::vector<std::string>& payload)
      : BaseProvider(std::move(name), behavior, format, payload), payload_(payload) {}

  kestrune::VehicleType VehicleType() const override { return VehicleType::kInline; }
  Status Initial() override { return {}; }
  void Close() override {}

  Status Update() override {
    updated_at_.Store(std::chrono::system_clock::now());
    return {};
  }

  Value MarshalJSON() override {
    Value json = Describe(updated_at_.Load());
    if (!payload_.empty()) json.Set("payload", payload_);
    return json;
  }

 private:
  // The strategy gives no entries back, so the text is kept for MarshalJSON.
  const std::vector<std::string> payload_;
  TypedValue<resource::WallTime> updated_at_{std::chrono::system_clock::now()};
};

// Its payload serves until the first load.
class RuleSetProvider final : public BaseProvider,
                              public resource::Fetched,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  RuleSetProvider(const std::string& name, RuleBehavior behavior, RuleFormat format,
                  const RuleProviderSchema& schema, VehiclePtr vehicle, ProviderTunnel& tunnel)
      : BaseProvider(name, behavior, format, schema.payload),
        tunnel_(tunnel),
        fetcher_(name, resource::IntervalOf(schema.interval), std::move(vehicle),
                 MakeBundleFile(schema.path_in_bundle),
                 [this](std::string_view bytes) { return Parse(bytes); }) {}

  resource::Fetcher& fetcher() override { return fetcher_; }
  kestrune::VehicleType VehicleType() const override { return fetcher_.vehicle().Type(); }
  Value MarshalJSON() override { return Describe(fetcher_.UpdatedAt()); }
  Status Initial() override { return fetcher_.Initial(); }
  void Close() override { fetcher_.Close(); }

  // Drops the value of a successful fetch and passes on only a failure.
  Status Update() override {
    TRY(fetcher_.Update());
    return {};
  }

 private:
  // Works in two stages. Everything that can fail happens before the commit exists, so bad bytes
  // leave the old strategy in use. The commit itself only swaps the pointer and reports.
  Result<resource::Fetcher::Commit> Parse(std::string_view bytes) {
    const StrategyPtr strategy = TRY(ParseRuleSet(bytes, behavior_, format_));
    return [this, strategy] {
      strategy_.Store(strategy);
      // The store comes first, so that a listener which asks the provider at once sees the new
      // rules. The lock gives null when no shared pointer owns the provider any more, as during
      // its destruction, and then nothing is reported.
      if (const auto self = weak_from_this().lock()) tunnel_.RuleUpdateCallback().Emit(self);
    };
  }

  ProviderTunnel& tunnel_;
  // Declared last and so destroyed first, while the strategy and the tunnel reference that its
  // callback uses are still there.
  resource::Fetcher fetcher_;
};

}  // namespace

Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const Value& mapping,
                                          ProviderTunnel& tunnel) {
  const auto schema = TRY(DecodeAs<RuleProviderSchema>(mapping, kProviderDecoder));
  const RuleBehavior behavior = TRY(ParseBehavior(schema.behavior));
  const RuleFormat format = TRY(ParseRuleFormat(schema.format));
  // Decided before NewVehicle, as inline rules are not fetched from anywhere.
  if (schema.type == "inline") {
    return std::make_shared<InlineProvider>(name, behavior, format, schema.payload);
  }
  VehiclePtr vehicle = TRY(schema.NewVehicle("rules"));
  // A null vehicle without an error stands for a type that NewVehicle does not offer.
  if (!vehicle) return Fail("unsupported vehicle type: {}", schema.type);
  // The fetcher has to be closed when the last reference goes, hence MakeClosable; an inline
  // provider's Close is empty, so make_shared is enough there.
  return MakeClosable<RuleSetProvider>(name, behavior, format, schema, std::move(vehicle), tunnel);
}

}  // namespace kestrune::rules
