#include "app/desktop/transfer/local_address.h"

#include <QNetworkInterface>

namespace kestrune::app {
namespace {

QString findLocalIp(bool ipv4Only) {
  QString best;
  int bestRank = -1;
  for (const QNetworkInterface& device : QNetworkInterface::allInterfaces()) {
    const QString name = device.humanReadableName().toLower();
    const bool preferred =
        name.contains(u"wlan") || name.contains(u"wi-fi") || name == u"en0" || name == u"eth0";
    for (const QNetworkAddressEntry& entry : device.addressEntries()) {
      const QHostAddress address = entry.ip();
      const bool ipv4 = address.protocol() == QAbstractSocket::IPv4Protocol;
      const int rank = 2 * preferred + ipv4;
      if (address.isLoopback() || address.isLinkLocal() || rank <= bestRank) continue;
      if (ipv4Only && !ipv4) continue;
      best = address.toString();
      bestRank = rank;
    }
  }
  return best;
}

}  // namespace

QString getLocalIp() { return findLocalIp(false); }

QString getLocalIpv4() { return findLocalIp(true); }

}  // namespace kestrune::app
