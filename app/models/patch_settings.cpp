/*
 * Works out what the core gets from the stored patch and the app's settings. `buildUpdateParams`
 * is the way through: it settles the ports, then the database sources and schedule, then the TUN
 * section, and copies the results into the parameters. The functions take their records by value
 * or const reference and return new ones, so the stored patch stays as it was. For a TUN without
 * the default route, the ranges to route are found by halving the IPv4 space around the blocks
 * that are not public.
 */
#include "app/models/patch_settings.h"

#include <algorithm>

namespace kestrune::app {
namespace {

QStringList privateRanges() {
  return {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"};
}

QStringList pushNotificationRanges() {
  return {"17.249.0.0/16",     "17.252.0.0/16",     "17.57.144.0/22",
          "17.188.128.0/18",   "17.188.20.0/23",    "2620:149:a44::/48",
          "2403:300:a42::/48", "2403:300:a51::/48", "2a01:b740:a42::/48"};
}

QStringList cellularInterfaces() {
  return {"wwan0",      "wwan1",   "rmnet0",  "rmnet_data0",
          "rmnet_ipa0", "pdp_ip0", "pdp_ip1", "Cellular"};
}

// An IPv4 block: its first address as a number and the length of its prefix. The bits after the
// prefix must be zero.
struct Block {
  quint32 first;
  int bits;

  bool contains(Block other) const {
    return bits <= other.bits && quint64{first ^ other.first} >> (32 - bits) == 0;
  }
};

// Appends the fewest blocks that cover the public addresses within `block`.
void appendPublicBlocks(Block block, QStringList& ranges) {
  static constexpr Block kNotPublic[] = {{0x00000000, 8},  {0x0a000000, 8},  {0x7f000000, 8},
                                         {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0a80000, 16},
                                         {0xe0000000, 4},  {0xffffffff, 32}};
  // This test comes first and ends the recursion: a /32 block that equals a gap is dropped here
  // and not split further.
  if (std::ranges::any_of(kNotPublic, [&](Block gap) { return gap.contains(block); })) return;
  if (std::ranges::any_of(kNotPublic, [&](Block gap) { return block.contains(gap); })) {
    appendPublicBlocks({block.first, block.bits + 1}, ranges);
    appendPublicBlocks({block.first | 1u << (31 - block.bits), block.bits + 1}, ranges);
    return;
  }
  const quint32 a = block.first;
  ranges << qformat("{}.{}.{}.{}/{}", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255, block.bits);
}

QStringList publicRanges() {
  QStringList ranges;
  appendPublicBlocks({0, 0}, ranges);
  // These leave out fc00::/7, fe80::/10 and ff00::/8, the unique local, link-local and multicast
  // addresses.
  return ranges + QStringList{"::/1",     "8000::/2", "c000::/3", "e000::/4",
                              "f000::/5", "f800::/6", "fe00::/9", "fec0::/10"};
}

}  // namespace

PatchDrovakConfig withLocalProxyPorts(PatchDrovakConfig patch, const AppSettingProps& settings) {
  if (settings.localProxyType == LocalProxyType::none) {
    patch.mixedPort = patch.socksPort = patch.port = 0;
  } else if (settings.compatibilityMode) {
    patch.port = localProxyPort(patch, settings);
    patch.socksPort = localSocksPort(patch, settings);
    // Cleared last, as both calls above read it: 8000 gives 8000 and 8001, but cleared first it
    // would give 7890 and 7891.
    patch.mixedPort = 0;
  }
  return patch;
}

int localProxyPort(const PatchDrovakConfig& patch, const AppSettingProps& settings) {
  if (settings.localProxyType == LocalProxyType::none) return 0;
  // Compatibility mode needs a port to start from, so 0 becomes the default there and stays 0
  // otherwise.
  return patch.mixedPort == 0 && settings.compatibilityMode ? kDefaultMixedPort : patch.mixedPort;
}

int localSocksPort(const PatchDrovakConfig& patch, const AppSettingProps& settings) {
  const int port = localProxyPort(patch, settings);
  return port != 0 && settings.compatibilityMode ? port + 1 : port;
}

std::pair<int, int> localProxyPorts(const PatchDrovakConfig& patch,
                                    const AppSettingProps& settings) {
  return {localProxyPort(patch, settings), localSocksPort(patch, settings)};
}

int highestMixedPort(const AppSettingProps& settings) {
  return settings.compatibilityMode ? 65534 : 65535;
}

Tun tunWithAutoRoute(Tun tun) {
  tun.autoRoute = true;
  tun.routeAddress.clear();
  return tun;
}

Tun buildTunSection(const Tun& tun, const AppSettingProps& settings, const VpnProps& vpn) {
  // Members not named here keep the defaults of `Tun`, so stored route lists do not get through.
  Tun section{.enable = true,
              .device = tun.device,
              // Without the default route the core still routes, only the public ranges.
              .autoRoute = true,
              .strictRoute = vpn.enforceRoutes || vpn.includeAllNetworks,
              .stack = tun.stack,
              .dnsHijack = tun.dnsHijack};
  // The public ranges already leave out the private ones, so `includeLocalNetworks` has no say in
  // this case.
  if (settings.excludeDefaultRoute) {
    section.routeAddress = publicRanges();
  } else if (!vpn.includeLocalNetworks) {
    section.routeExcludeAddress = privateRanges();
  }
  if (!vpn.includeApns) section.routeExcludeAddress << pushNotificationRanges();
  if (!vpn.includeCellularServices) section.excludeInterface = cellularInterfaces();
  return section;
}

PatchDrovakConfig withGeoSettings(PatchDrovakConfig patch, const AppSettingProps& settings) {
  const auto setSource = [&](GeoResource resource, const QString& custom) {
    const QString url = normalizedGeoLiteUrl(custom);
    // An empty or archive source falls back to the default for that resource alone; the GEOIP and
    // GEOSITE sources are not touched here.
    patch.geoXUrl[resource] = url.isEmpty() || isArchiveUrl(url) ? defaultGeoUrls()[resource] : url;
  };
  setSource(GeoResource::MMDB, settings.geoCountryUrl);
  setSource(GeoResource::ASN, settings.geoAsnUrl);
  patch.geoAutoUpdate = settings.geoBackgroundUpdate;
  patch.geoUpdateInterval = settings.geoUpdateIntervalDays * 24;
  return patch;
}

QString normalizedGeoLiteUrl(const QString& text) {
  const QString url = text.trimmed();
  return url == "https://" ? QString() : url;
}

bool isArchiveUrl(const QString& url) {
  return url.contains("suffix=tar.gz", Qt::CaseInsensitive) ||
         url.endsWith(".gz", Qt::CaseInsensitive);
}

UpdateParams buildUpdateParams(const PatchDrovakConfig& stored, const AppSettingProps& settings,
                               const VpnProps& vpn) {
  const PatchDrovakConfig patch = withGeoSettings(withLocalProxyPorts(stored, settings), settings);
  Tun tun = buildTunSection(tunWithAutoRoute(patch.tun), settings, vpn);
  // Undoes the true that `buildTunSection` sets, before `ipv6` below is worked out from it.
  tun.enable = patch.tun.enable;
  return {.tun = tun,
          .mixedPort = patch.mixedPort,
          .allowLan = patch.allowLan,
          .findProcessMode = patch.findProcessMode,
          .mode = patch.mode,
          .logLevel = patch.logLevel,
          .ipv6 = tun.enable || patch.ipv6,
          .tcpConcurrent = patch.tcpConcurrent,
          .externalController = patch.externalController,
          .unifiedDelay = patch.unifiedDelay,
          .geoAutoUpdate = patch.geoAutoUpdate,
          .geoUpdateInterval = patch.geoUpdateInterval};
}

}  // namespace kestrune::app
