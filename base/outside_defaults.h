// Every default that names somebody else's service, for the app and the core alike. Tests never
// reach any of them. Our own services are build settings: see base/build_settings.h.in.
#pragma once

namespace kestrune::outside {

inline constexpr char kTestUrl[] = "https://www.gstatic.com/generate_204";

inline constexpr const char* kPlainResolvers[] = {"1.1.1.1", "8.8.8.8", "9.9.9.9", "223.5.5.5"};
inline constexpr const char* kHttpsResolvers[] = {"https://dns.alidns.com/dns-query",
                                                  "https://cloudflare-dns.com/dns-query"};
inline constexpr const char* kTlsResolvers[] = {"tls://1.1.1.1", "tls://8.8.4.4"};

// The names by which Windows tests its connection. They must get real addresses.
inline constexpr const char* kConnectivityProbes[] = {"dns.msftncsi.com", "www.msftncsi.com",
                                                      "www.msftconnecttest.com"};

inline constexpr char kTimeServer[] = "pool.ntp.org";

inline constexpr char kGeoIpUrl[] =
    "https://github.com/v2fly/geoip/releases/latest/download/geoip.dat";
inline constexpr char kGeoSiteUrl[] =
    "https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat";
inline constexpr char kCountryDatabaseUrl[] =
    "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
inline constexpr char kAsnDatabaseUrl[] =
    "https://github.com/Loyalsoldier/geoip/releases/latest/download/GeoLite2-ASN.mmdb";

inline constexpr char kGeoLiteDownloadUrl[] = "https://download.maxmind.com/app/geoip_download";

inline constexpr char kTailscaleControlUrl[] = "https://controlplane.tailscale.com";

// Services that tell the caller's address and country, with the keys of the two in their answers.
struct IpService {
  const char* url;
  const char* address_key;
  const char* country_key;
};
inline constexpr IpService kIpServices[] = {
    {"https://ipwho.is/", "ip", "country_code"},
    {"https://api.myip.com/", "ip", "cc"},
    {"https://ipapi.co/json", "ip", "country_code"},
    {"https://ident.me/json", "ip", "cc"},
    {"http://ip-api.com/json", "query", "countryCode"},
    {"https://api.ip.sb/geoip", "ip", "country_code"},
    {"https://ipinfo.io/json", "ip", "country"},
};

// Sites whose answers tell the date, for a machine whose clock may be wrong.
inline constexpr const char* kDateSources[] = {
    "https://www.cloudflare.com/", "https://www.apple.com/", "https://www.microsoft.com/",
    "https://www.baidu.com/"};

}  // namespace kestrune::outside
