#include "app/desktop/transfer/local_address.h"

#include <QNetworkInterface>

namespace kestrune::app {

QString getLocalIp() {
  QString best;
  int bestRank = -1;
  for (const QNetworkInterface& device : QNetworkInterface::allInterfaces()) {
    const QString name = device.humanReadableName().toLower();
    const bool preferred =
        name.contains(u"wlan") || name.contains(u"wi-fi") || name == u"en0" || name == u"eth0";
    for (const QNetworkAddressEntry& entry : device.addressEntries()) {
      const QHostAddress address = entry.ip();
      const int rank = 2 * preferred + (address.protocol() == QAbstractSocket::IPv4Protocol);
      if (address.isLoopback() || address.isLinkLocal() || rank <= bestRank) continue;
      best = address.toString();
      bestRank = rank;
    }
  }
  return best;
}

}  // namespace kestrune::app
