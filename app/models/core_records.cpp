#include "app/models/core_records.h"

#include "base/text.h"

namespace kestrune::app {
namespace {

// The core writes these keys with a capital letter.
struct CoreSubscriptionInfo : Codec<std::optional<SubscriptionInfo>> {
  static Status Decode(const Value& in, std::optional<SubscriptionInfo>& out, const Place& at) {
    if (!in.IsMap()) return at.Mismatch("map", in);
    Value renamed = ValueMap();
    for (const char* key : {"Upload", "Download", "Total", "Expire"})
      renamed.Set(ToLower(key), in[key]);
    return Codec::Decode(renamed, out, at);
  }
};

}  // namespace

void InitParams::Describe(FieldTable<InitParams>& field) {
  field("home-dir", &InitParams::homeDir);
  field("version", &InitParams::version);
}

void SetupParams::Describe(FieldTable<SetupParams>& field) {
  field("selected-map", &SetupParams::selectedMap);
  field("test-url", &SetupParams::testUrl);
}

void ChangeProxyParams::Describe(FieldTable<ChangeProxyParams>& field) {
  field("group-name", &ChangeProxyParams::groupName);
  field("proxy-name", &ChangeProxyParams::proxyName);
}

void UpdateParams::Describe(FieldTable<UpdateParams>& field) {
  field("tun", &UpdateParams::tun);
  field("mixed-port", &UpdateParams::mixedPort);
  field("allow-lan", &UpdateParams::allowLan);
  field("find-process-mode", &UpdateParams::findProcessMode);
  field("mode", &UpdateParams::mode);
  field("log-level", &UpdateParams::logLevel);
  field("ipv6", &UpdateParams::ipv6);
  field("tcp-concurrent", &UpdateParams::tcpConcurrent);
  field("external-controller", &UpdateParams::externalController);
  field("unified-delay", &UpdateParams::unifiedDelay);
  field("geo-auto-update", &UpdateParams::geoAutoUpdate);
  field("geo-update-interval", &UpdateParams::geoUpdateInterval);
}

void Log::Describe(FieldTable<Log>& field) {
  field("LogLevel", &Log::logLevel);
  field("Payload", &Log::payload);
  field("dateTime", &Log::dateTime, kNoDecode);
}

void Delay::Describe(FieldTable<Delay>& field) {
  field("name", &Delay::name, kRequired);
  field("url", &Delay::url, kRequired);
  field("value", &Delay::value);
}

void GeoUpdate::Describe(FieldTable<GeoUpdate>& field) {
  field("type", &GeoUpdate::type, kRequired);
  field("updating", &GeoUpdate::updating, kRequired);
  field("skipped", &GeoUpdate::skipped);
  field("error", &GeoUpdate::error);
}

void Metadata::Describe(FieldTable<Metadata>& field) {
  field("uid", &Metadata::uid);
  field("network", &Metadata::network);
  field("sourceIP", &Metadata::sourceIP);
  field("sourcePort", &Metadata::sourcePort);
  field("destinationIP", &Metadata::destinationIP);
  field("destinationPort", &Metadata::destinationPort);
  field("host", &Metadata::host);
  field("dnsMode", &Metadata::dnsMode);
  field("process", &Metadata::process);
  field("processPath", &Metadata::processPath);
  field("remoteDestination", &Metadata::remoteDestination);
  field("sourceGeoIP", &Metadata::sourceGeoIP);
  field("destinationGeoIP", &Metadata::destinationGeoIP);
  field("destinationIPASN", &Metadata::destinationIPASN);
  field("sourceIPASN", &Metadata::sourceIPASN);
  field("specialRules", &Metadata::specialRules);
  field("specialProxy", &Metadata::specialProxy);
}

void TrackerInfo::Describe(FieldTable<TrackerInfo>& field) {
  field("id", &TrackerInfo::id, kRequired);
  field("upload", &TrackerInfo::upload);
  field("download", &TrackerInfo::download);
  field("start", &TrackerInfo::start, kRequired);
  field("metadata", &TrackerInfo::metadata, kRequired);
  field("chains", &TrackerInfo::chains, kRequired);
  field("rule", &TrackerInfo::rule, kRequired);
  field("rulePayload", &TrackerInfo::rulePayload, kRequired);
  field("downloadSpeed", &TrackerInfo::downloadSpeed);
  field("uploadSpeed", &TrackerInfo::uploadSpeed);
}

void Traffic::Describe(FieldTable<Traffic>& field) {
  field("up", &Traffic::up);
  field("down", &Traffic::down);
}

void SubscriptionInfo::Describe(FieldTable<SubscriptionInfo>& field) {
  field("upload", &SubscriptionInfo::upload);
  field("download", &SubscriptionInfo::download);
  field("total", &SubscriptionInfo::total);
  field("expire", &SubscriptionInfo::expire);
}

void ExternalProvider::Describe(FieldTable<ExternalProvider>& field) {
  field("name", &ExternalProvider::name, kRequired);
  field("type", &ExternalProvider::type, kRequired);
  field("path", &ExternalProvider::path);
  field("count", &ExternalProvider::count, kRequired);
  field.With<CoreSubscriptionInfo>("subscription-info", &ExternalProvider::subscriptionInfo);
  field("vehicle-type", &ExternalProvider::vehicleType, kRequired);
  field("update-at", &ExternalProvider::updateAt, kRequired);
}

}  // namespace kestrune::app
