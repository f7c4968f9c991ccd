/*
 * Ties the members of the core's configuration records to the core's keys and lists the default
 * sources of its databases. The field table reaches the nested records through their own
 * `Describe` methods: the patch holds `Tun` and `Dns`, and `Dns` holds `FallbackFilter`. The
 * database sources go through a codec defined here, since their keys name resources rather than
 * members.
 */
#include "app/models/patch_config.h"

namespace kestrune::app {
namespace {

// Reads the sources as pairs of text and turns each key into a `GeoResource`. One unknown key
// fails the whole decoding. What is not defined here comes from the base codec.
struct GeoUrlsCodec : Codec<GeoUrls> {
  static Status Decode(const Value& in, GeoUrls& out, const Place& at) {
    TextPairs entries;
    TRY(Codec<TextPairs>::Decode(in, entries, at));
    // Only a whole list replaces the default one.
    GeoUrls urls;
    // A later entry for the same resource replaces the earlier one.
    for (const auto& [key, url] : entries) urls.insert(TRY(parseGeoResource(key)), url);
    // Assigned last, so a bad key leaves the former sources untouched.
    out = std::move(urls);
    return {};
  }
};

}  // namespace

// Also what `withGeoSettings` falls back to, one resource at a time, so an entry is needed for
// each resource that it sets.
GeoUrls defaultGeoUrls() {
  return {{GeoResource::MMDB, outside::kCountryDatabaseUrl},
          {GeoResource::ASN, outside::kAsnDatabaseUrl},
          {GeoResource::GEOIP, outside::kGeoIpUrl},
          {GeoResource::GEOSITE, outside::kGeoSiteUrl}};
}

// The strings are the core's spelling and must not follow a renamed member.
void Tun::Describe(FieldTable<Tun>& field) {
  field("enable", &Tun::enable);
  field("device", &Tun::device);
  field("auto-route", &Tun::autoRoute);
  field("auto-detect-interface", &Tun::autoDetectInterface);
  field("strict-route", &Tun::strictRoute);
  field("stack", &Tun::stack);
  field("dns-hijack", &Tun::dnsHijack);
  field("route-address", &Tun::routeAddress);
  field("route-exclude-address", &Tun::routeExcludeAddress);
  field("exclude-interface", &Tun::excludeInterface);
}

void FallbackFilter::Describe(FieldTable<FallbackFilter>& field) {
  field("geoip", &FallbackFilter::geoip);
  field("geoip-code", &FallbackFilter::geoipCode);
  field("geosite", &FallbackFilter::geosite);
  field("ipcidr", &FallbackFilter::ipcidr);
  field("domain", &FallbackFilter::domain);
}

void Dns::Describe(FieldTable<Dns>& field) {
  field("enable", &Dns::enable);
  field("listen", &Dns::listen);
  field("prefer-h3", &Dns::preferH3);
  field("use-hosts", &Dns::useHosts);
  field("use-system-hosts", &Dns::useSystemHosts);
  field("respect-rules", &Dns::respectRules);
  field("ipv6", &Dns::ipv6);
  field("default-nameserver", &Dns::defaultNameserver);
  field("enhanced-mode", &Dns::enhancedMode);
  field("fake-ip-range", &Dns::fakeIpRange);
  field("fake-ip-filter", &Dns::fakeIpFilter);
  field("nameserver-policy", &Dns::nameserverPolicy);
  field("nameserver", &Dns::nameserver);
  field("fallback", &Dns::fallback);
  field("proxy-server-nameserver", &Dns::proxyServerNameserver);
  // "fallback" is the list of servers and "fallback-filter" the record that goes with it, so the
  // two keys must not be mixed up.
  field("fallback-filter", &Dns::fallbackFilter);
}

// A member left out here would be neither read nor written, though it would still count in the
// comparison.
void PatchDrovakConfig::Describe(FieldTable<PatchDrovakConfig>& field) {
  field("mixed-port", &PatchDrovakConfig::mixedPort);
  field("socks-port", &PatchDrovakConfig::socksPort);
  field("port", &PatchDrovakConfig::port);
  field("redir-port", &PatchDrovakConfig::redirPort);
  field("tproxy-port", &PatchDrovakConfig::tproxyPort);
  field("mode", &PatchDrovakConfig::mode);
  field("allow-lan", &PatchDrovakConfig::allowLan);
  field("log-level", &PatchDrovakConfig::logLevel);
  field("ipv6", &PatchDrovakConfig::ipv6);
  field("find-process-mode", &PatchDrovakConfig::findProcessMode, kIgnoreError);
  field("keep-alive-interval", &PatchDrovakConfig::keepAliveInterval);
  field("unified-delay", &PatchDrovakConfig::unifiedDelay);
  field("tcp-concurrent", &PatchDrovakConfig::tcpConcurrent);
  field.With<OrDefault<Tun>>("tun", &PatchDrovakConfig::tun);
  field.With<OrDefault<Dns>>("dns", &PatchDrovakConfig::dns);
  field.With<GeoUrlsCodec>("geox-url", &PatchDrovakConfig::geoXUrl);
  field("geodata-loader", &PatchDrovakConfig::geodataLoader);
  field("global-ua", &PatchDrovakConfig::globalUa);
  field("external-controller", &PatchDrovakConfig::externalController);
  // A map, so the entries are held sorted by key and not in the order of the input.
  field("hosts", &PatchDrovakConfig::hosts);
  field("geo-auto-update", &PatchDrovakConfig::geoAutoUpdate);
  field("geo-update-interval", &PatchDrovakConfig::geoUpdateInterval);
}

}  // namespace kestrune::app
