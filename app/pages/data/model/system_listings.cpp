/*
 * Turns routes and proxy settings into plain text, with loading kept apart from formatting. The
 * load functions ask the platform and fill RouteEntry and SystemProxyInfo values; routeTableText
 * and systemProxyDumpText lay these out without touching the system. Routes can arrive as a
 * printed listing or as structured entries, and both kinds go through the same destination,
 * gateway and flag helpers, so they look alike in the table.
 */
#include "app/pages/data/model/system_listings.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <array>
#include <bit>

#include "app/state/qt_text.h"
#include "platform/desktop/system_proxy.h"
#include "platform/routes.h"

namespace kestrune::app {
namespace {

bool isUnspecifiedAddress(const QString& address) {
  return address.isEmpty() || address == "0.0.0.0" || address == "::" || address == "::0";
}

// The dot count demands all four parts, and QHostAddress then checks that they form an IPv4
// address.
bool isDottedQuad(const QString& text) {
  return text.count('.') == 3 && QHostAddress(text).protocol() == QAbstractSocket::IPv4Protocol;
}

// Cuts off an IPv6 scope, so "fe80::1%eth0" becomes "fe80::1". A missing or unspecified gateway is
// shown as "*".
QString gatewayText(const QString& gateway) {
  const QString address = gateway.section('%', 0, 0);
  return isUnspecifiedAddress(address) ? "*" : address;
}

// Letters follow the order of the table: 0x3 gives "UG". Bits without a letter are dropped if
// another bit has one; if none has, the whole value is shown in hex, so 0x800 gives "0800".
QString formatRouteFlags(unsigned flags) {
  constexpr std::pair<unsigned, char> kLetters[] = {{0x1, 'U'},  {0x2, 'G'},  {0x4, 'H'},
                                                    {0x10, 'D'}, {0x20, 'M'}, {0x200, 'R'}};
  QString letters;
  for (const auto& [bit, letter] : kLetters) {
    if (flags & bit) letters += letter;
  }
  return letters.isEmpty() ? qformat("{:04X}", flags) : letters;
}

QString routeBlock(const QString& caption, const QList<RouteEntry>& routes, bool ipv6) {
  QList<QStringList> rows{{"Destination", "Gateway", "Flags", "Netif"}};
  for (const RouteEntry& route : routes) {
    if (route.ipv6 == ipv6)
      rows << QStringList{route.destination, route.gateway, route.flags, route.iface};
  }
  // Just the heading row means no route of this family; the empty text lets routeTableText leave
  // the block out.
  if (rows.size() == 1) return {};

  // The heading row is measured too, so a column is never narrower than its title.
  std::array<qsizetype, 4> widths{};
  for (const QStringList& row : rows) {
    for (size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  QStringList lines{caption};
  for (QStringList& row : rows) {
    for (size_t i = 0; i < widths.size(); ++i) row[i] = row[i].leftJustified(widths[i]);
    lines << row.join("  ");
  }
  return lines.join('\n');
}

QString dumpValue(QString value) {
  // \z rejects a trailing newline, which $ would let through. An empty value does not match either
  // and is written as "".
  static const QRegularExpression bare(R"(\A[A-Za-z_][A-Za-z0-9_]*\z)");
  if (bare.match(value).hasMatch()) return value;
  // Backslashes must be doubled first, or those added for the quotes would be doubled as well.
  return '"' + value.replace('\\', "\\\\").replace('"', "\\\"") + '"';
}

}  // namespace

QString formatRouteDestination(const QString& address, int prefixLength) {
  if (prefixLength <= 0) return "default";
  if (address.contains(':'))
    return qformat("{}/{}", address.section('%', 0, 0), std::min(prefixLength, 128));
  // A host route keeps its whole address; lengths above 32 are also written as "/32".
  if (prefixLength >= 32) return address + "/32";
  if (address.count('.') != 3) return address;
  return qformat("{}/{}", address.section('.', 0, (prefixLength - 1) / 8), prefixLength);
}

QList<RouteEntry> parseRoutePrintOutput(const QString& text) {
  QList<RouteEntry> routes;
  for (const QString& line : text.split('\n')) {
    // Destination, mask, gateway, interface and metric. "On-link" is several words in some
    // languages.
    const QStringList columns = line.simplified().split(' ');
    // Headings, IPv6 rows and shorter lines fail here and are skipped.
    if (columns.size() < 5 || !isDottedQuad(columns[0]) || !isDottedQuad(columns[1])) continue;
    // Counted from the end, because the gateway before it can span several columns.
    const QString& iface = columns[columns.size() - 2];
    if (!isDottedQuad(iface)) continue;

    // Whatever lies between the mask and the last two columns: one word of five columns, two words
    // of six.
    const QString gateway = columns.mid(2, columns.size() - 4).join(' ');
    const int prefix = std::popcount(QHostAddress(columns[1]).toIPv4Address());
    const unsigned flags =
        0x1 | (isUnspecifiedAddress(gateway) ? 0 : 0x2) | (prefix == 32 ? 0x4 : 0);
    routes << RouteEntry{formatRouteDestination(columns[0], prefix), gatewayText(gateway),
                         formatRouteFlags(flags), iface};
  }
  return routes;
}

QString routeTableText(const QList<RouteEntry>& routes) {
  QStringList blocks{routeBlock("Internet:", routes, false),
                     routeBlock("Internet6:", routes, true)};
  // Removed before joining, so that a lone block has no blank lines around it.
  blocks.removeAll(QString());
  return blocks.join("\n\n");
}

// Writes nested blocks in which a host stands for a manual proxy and a script address for
// automatic configuration. A service with neither gets its exceptions and the FTPPassive line
// alone.
QString systemProxyDumpText(const QList<SystemProxyInfo>& services) {
  QString text = "{\n";
  const auto put = [&text](const QString& key, const auto& value) {
    text += qformat("    {} = {};\n", key, value);
  };
  for (const SystemProxyInfo& service : services) {
    const bool manual = !service.host.isEmpty();
    // The literal text "null" counts as no script.
    const bool pac = !service.pac.isEmpty() && service.pac != "null";
    text += "  " + service.iface + " =     {\n";
    if (!service.exclusions.isEmpty()) {
      QStringList lines;
      for (const QString& exclusion : service.exclusions)
        lines << "        " + dumpValue(exclusion);
      text += "    ExceptionsList =         (\n" + lines.join(",\n") + "\n    );\n";
    }
    if (manual) put("ExcludeSimpleHostnames", 1);
    put("FTPPassive", 1);
    if (manual) {
      // HTTP and HTTPS share the one host and port that a service carries.
      for (const QString& scheme : QStringList{"HTTP", "HTTPS"}) {
        put(scheme + "Enable", 1);
        put(scheme + "Port", service.port);
        put(scheme + "Proxy", dumpValue(service.host));
      }
    }
    if (manual || pac) {
      put("ProxyAutoConfigEnable", pac ? 1 : 0);
      if (pac) put("ProxyAutoConfigURLString", dumpValue(service.pac));
      put("ProxyAutoDiscoveryEnable", 0);
      put("SOCKSEnable", 0);
    }
    text += "  };\n";
  }
  return text + '}';
}

Result<QList<RouteEntry>> loadRouteTable() {
  const platform::RoutingTable table = TRY(platform::ReadRoutingTable());
  // An empty listing yields no rows, so a platform that fills just the structured routes needs no
  // special case.
  QList<RouteEntry> routes = parseRoutePrintOutput(toQString(table.listing));
  for (const platform::Route& route : table.routes) {
    const QString destination = toQString(route.destination);
    routes << RouteEntry{formatRouteDestination(destination, route.prefix_length),
                         gatewayText(toQString(route.gateway)), formatRouteFlags(route.flags),
                         toQString(route.interface_name), destination.contains(':')};
  }
  return routes;
}

Result<QList<SystemProxyInfo>> loadSystemProxySettings() {
  const Result<platform::SystemProxy> proxy = platform::ReadSystemProxy();
  // A platform without this setting gives an empty list and not an error, so this test must come
  // before the general one.
  if (!proxy && proxy.error().Is(kErrUnsupported)) return QList<SystemProxyInfo>();
  if (!proxy) return Fail(proxy.error());

  SystemProxyInfo desktop{.iface = "Desktop", .pac = proxy->script, .exclusions = proxy->bypass};
  desktop.exclusions.removeAll(QString());
  // Host and port are taken over just for an enabled proxy, because systemProxyDumpText reads any
  // host as a proxy in use. The script and the exclusions are kept either way.
  if (proxy->enabled) {
    desktop.host = proxy->host;
    desktop.port = proxy->port;
  }
  return QList{desktop};
}

}  // namespace kestrune::app
