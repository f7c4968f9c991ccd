/*
 * Turns an entry of the configuration into a proxy provider and keeps its list current.
 * ParseProxyProvider decodes the entry and makes a FetchedProvider if there is a vehicle to load
 * from, or else a plain ListProvider. The list lives in the provider's health check, and
 * SetProxies replaces it there and raises the version. In a FetchedProvider the fetcher passes
 * loaded bytes to Parse and gets back a commit that swaps the list. Initial starts the checks and
 * the loading, and Close ends them.
 */
#include "core/Corvane/adapter/provider/provider.h"

#include "base/time_text.h"
#include "core/Corvane/adapter/provider/health_check.h"
#include "core/Corvane/adapter/provider/list_parser.h"
#include "core/Corvane/component/profile/cachefile/cache_file.h"
#include "core/Corvane/component/resource/source_option.h"
#include "core/Corvane/tunnel/statistic/manager.h"

namespace kestrune::provider {
namespace {

using resource::WallTime;

struct HealthCheckSchema {
  bool enable = false;
  std::string url;
  int interval = 0;
  int timeout = 0;
  bool lazy = true;
  std::string expected_status;

  static void Describe(FieldTable<HealthCheckSchema>& field) {
    field("enable", &HealthCheckSchema::enable);
    field("url", &HealthCheckSchema::url);
    field("interval", &HealthCheckSchema::interval);
    field("timeout", &HealthCheckSchema::timeout);
    field("lazy", &HealthCheckSchema::lazy);
    field("expected-status", &HealthCheckSchema::expected_status);
  }

  // The interval carries the on/off switch: a disabled check gets 0, which means on demand only,
  // even if the entry sets 60. An enabled one without an interval runs every 300 seconds. A
  // malformed status range is an error.
  Result<HealthCheckOptions> Options() const {
    auto statuses = TRY(NewUnsignedRanges<uint16_t>(expected_status));
    return HealthCheckOptions{url, timeout,
                              !enable         ? 0
                              : interval == 0 ? 300
                                              : interval,
                              lazy, std::move(statuses)};
  }
};

// The keys of `source` and `list` stand beside `payload` in the entry itself, while those of the
// health check have a mapping of their own.
struct ProviderSchema {
  resource::SourceOption source;
  ListOption list;
  ValueList payload;
  HealthCheckSchema health_check;

  static void Describe(FieldTable<ProviderSchema>& field) {
    field.Embed(&ProviderSchema::source);
    field.Embed(&ProviderSchema::list);
    field("payload", &ProviderSchema::payload, kSecret);
    field("health-check", &ProviderSchema::health_check);
  }
};

// As it stands, a list that never changes.
class ListProvider : public ProxyProvider {
 public:
  ListProvider(std::string name, kestrune::VehicleType vehicle_type, std::vector<ProxyPtr> proxies,
               HealthCheckOptions options)
      : name_(std::move(name)),
        vehicle_type_(vehicle_type),
        check_(std::move(options), std::move(proxies)) {}

  const std::string& Name() const override { return name_; }
  ProviderType Type() const override { return ProviderType::kProxy; }
  kestrune::VehicleType VehicleType() const override { return vehicle_type_; }
  int Count() const override { return static_cast<int>(check_.Count()); }
  std::vector<ProxyPtr> Proxies() const override { return check_.Proxies(); }
  uint32_t Version() const override { return version_; }
  void Touch() override { check_.Touch(); }
  void HealthCheck() override { check_.Check(); }
  std::string HealthCheckURL() const override { return check_.url(); }
  void Close() override { check_.Close(); }

  void RegisterHealthCheckTask(const std::string& url, const IntRanges<uint16_t>& expected_status,
                               const std::string& filter, unsigned interval_seconds) override {
    check_.Register(url, expected_status, filter, resource::IntervalOf(interval_seconds));
  }

  // Construction alone tests nothing; the checks begin here.
  Status Initial() override {
    check_.Start();
    return {};
  }

  // There is nothing to load, so this only stamps an inline list with the time. A compatible
  // provider keeps the stamp it began with.
  Status Update() override {
    if (vehicle_type_ == VehicleType::kInline) updated_at_.Store(std::chrono::system_clock::now());
    return {};
  }

  Value MarshalJSON() override {
    ValueList proxies;
    for (const ProxyPtr& proxy : Proxies()) proxies.push_back(proxy->MarshalJSON());
    Value json = ValueMap{
        {"name", name_}, {"type", ToString(Type())}, {"vehicleType", ToString(vehicle_type_)}};
    json.Set("proxies", std::move(proxies));
    json.Set("testUrl", check_.url());
    json.Set("expectedStatus", check_.expected_status().ToString());
    json.Set("updatedAt", FormatRfc3339(UpdatedAt()));
    return json;
  }

 protected:
  // Virtual so that MarshalJSON, which is shared, reports the fetcher's time for a fetched list.
  virtual WallTime UpdatedAt() const { return updated_at_.Load(); }

  void SetProxies(std::vector<ProxyPtr> proxies) {
    check_.SetProxies(std::move(proxies));
    ++version_;  // second, so that whoever sees the new version also finds the new list
  }

 private:
  const std::string name_;
  const kestrune::VehicleType vehicle_type_;
  std::atomic<uint32_t> version_ = 0;
  TypedValue<WallTime> updated_at_;
  // Owns the list as well as testing it: Count and Proxies read it from here, so the tests and the
  // users see the same proxies.
  provider::HealthCheck check_;
};

using Quota = TypedValue<std::optional<SubscriptionInfo>>;

// Its payload serves until the first load.
class FetchedProvider final : public ListProvider, public ProxySetProvider {
 public:
  FetchedProvider(const std::string& name, std::vector<ProxyPtr> payload,
                  HealthCheckOptions options, ListParser parser, Duration interval,
                  const VehiclePtr& vehicle, std::shared_ptr<Quota> quota)
      : ListProvider(name, vehicle->Type(), std::move(payload), std::move(options)),
        parser_(std::move(parser)),
        quota_(std::move(quota)),
        fetcher_(name, interval, vehicle, nullptr,
                 [this](std::string_view bytes) { return Parse(bytes); }) {}

  resource::Fetcher& fetcher() override { return fetcher_; }
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const override { return quota_->Load(); }

  // The checks start first, over the payload, and then the first load replaces that list. If the
  // load fails, the error is returned with the checks already running and the earlier connections
  // left open.
  Status Initial() override {
    TRY(ListProvider::Initial());
    TRY(fetcher_.Initial());
    // A load from the local copy brings no header, so the counters of the last download are taken
    // from the cache. After a fresh download the callback has already put the new ones there.
    const std::string stored = cachefile::Cache().GetSubscriptionInfo(Name());
    if (!stored.empty()) quota_->Store(NewSubscriptionInfo(stored));
    CloseEarlierConnections();
    return {};
  }

  Status Update() override {
    TRY(fetcher_.Update());
    return {};
  }

  void Close() override {
    // The source of new lists is closed before the check that they are put into.
    fetcher_.Close();
    ListProvider::Close();
  }

  Value MarshalJSON() override {
    Value json = ListProvider::MarshalJSON();
    if (const auto quota = quota_->Load()) json.Set("subscriptionInfo", quota->MarshalJSON());
    return json;
  }

 private:
  WallTime UpdatedAt() const override { return fetcher_.UpdatedAt(); }

  // Works in two steps. Parsing touches no state, so bytes that fail to parse leave the current
  // list in use. The change itself waits in the returned commit, which the fetcher may run or
  // drop.
  Result<resource::Fetcher::Commit> Parse(std::string_view bytes) {
    std::vector<Value> built;
    // `built` runs parallel to the proxies: built[i] is the entry that proxies[i] was made from.
    std::vector<ProxyPtr> proxies = TRY(parser_.Parse(bytes, &built));
    return [this, proxies = std::move(proxies), built = std::move(built)]() mutable {
      // A server whose entry is as it was stays the same proxy, with the health that its tests
      // found, so that a group does not take one that it knows to be down for a fresh one.
      std::map<std::string, Loaded, std::less<>> loaded;
      for (size_t i = 0; i < proxies.size(); ++i) {
        const auto earlier = loaded_.find(proxies[i]->Name());
        // Name and entry must both agree. If b gains "udp: true", a keeps its old proxy and b gets
        // the new one, with no test results yet.
        if (earlier != loaded_.end() && earlier->second.entry == built[i]) {
          proxies[i] = earlier->second.proxy;
        }
        // The entry is moved only after the comparison above has read it. Of two with the same
        // name, the first is remembered.
        loaded.emplace(proxies[i]->Name(), Loaded{std::move(built[i]), proxies[i]});
      }
      // Replaced as a whole, so that servers gone from the list are forgotten, and one that
      // returns later starts afresh.
      loaded_ = std::move(loaded);
      SetProxies(proxies);
    };
  }

  // Those that went through the provider of this name in an earlier configuration.
  void CloseEarlierConnections() const {
    statistic::GlobalManager().Range([this](const statistic::TrackerPtr& tracker) {
      const Chain& chain = tracker->connection().ProviderChains();
      // The start time spares connections made since this provider was created, whose chains bear
      // the same name.
      if (tracker->start() < created_ &&
          std::find(chain.begin(), chain.end(), Name()) != chain.end()) {
        tracker->Close();
      }
      return true;
    });
  }

  struct Loaded {
    Value entry;
    ProxyPtr proxy;
  };

  const WallTime created_ = std::chrono::system_clock::now();
  const ListParser parser_;
  // Empty until the first commit, as the payload is not entered; the first load therefore reuses
  // none of the payload's proxies.
  std::map<std::string, Loaded, std::less<>> loaded_;  // by name; only commits touch it
  const std::shared_ptr<Quota> quota_;
  // Declared last, so that it is built after the members its callback uses, and destroyed before
  // them.
  resource::Fetcher fetcher_;
};

}  // namespace

Result<ProxyProviderPtr> ParseProxyProvider(const std::string& name, const Value& mapping,
                                            Tunnel& tunnel) {
  const auto schema = TRY(DecodeAs<ProviderSchema>(mapping, kProviderDecoder));
  const HealthCheckOptions options = TRY(schema.health_check.Options());
  ListParser parser = TRY(ListParser::New(name, schema.list, tunnel));

  // Shared because the download callback is made before the provider exists. It writes here and
  // the provider reads, without either needing a pointer to the other.
  const auto quota = std::make_shared<Quota>();
  const VehiclePtr vehicle =
      TRY(schema.source.NewVehicle("proxies", [name, quota](const http::ResponseHead& response) {
        const std::string_view header = response.headers.Get("subscription-userinfo");
        // A response without the header leaves the last known counters in place.
        if (header.empty()) return;
        cachefile::Cache().SetSubscriptionInfo(name, header);
        quota->Store(NewSubscriptionInfo(header));
      }));
  const bool is_inline = schema.source.type == "inline";
  // Inline entries have no vehicle either, so only the other types without one are refused. The
  // type must match in case: "File" fails here.
  if (!vehicle && !is_inline) return Fail("unsupport vehicle type: {}", schema.source.type);

  std::vector<ProxyPtr> payload;
  // An inline entry is built even with an empty payload, so that the parser can refuse it. For the
  // other types the payload is optional.
  if (is_inline || !schema.payload.empty()) payload = TRY(parser.Build(schema.payload));
  if (vehicle) {
    return MakeClosable<FetchedProvider>(name, std::move(payload), options, std::move(parser),
                                         resource::IntervalOf(schema.source.interval), vehicle,
                                         quota);
  }
  const auto provider =
      MakeClosable<ListProvider>(name, VehicleType::kInline, std::move(payload), options);
  // Gives the inline list its time stamp, since nothing will be loaded to set one.
  TRY(provider->Update());
  return provider;
}

Result<ProxyProviderPtr> NewCompatibleProvider(const std::string& name,
                                               std::vector<ProxyPtr> proxies,
                                               HealthCheckOptions health_check) {
  if (proxies.empty()) return Fail("provider need one proxy at least");
  return MakeClosable<ListProvider>(name, VehicleType::kCompatible, std::move(proxies),
                                    std::move(health_check));
}

}  // namespace kestrune::provider
