// The desktop's services, played on a private D-Bus that stands for both the session's and the
// system's: the notification daemon, the login and network managers and the memory monitor.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <mutex>

#include "tests/support/process.h"

namespace kestrune::test {

class PlayedServices : public QDBusVirtualObject {
 public:
  // One for the whole program, since Qt connects to each bus only once.
  static PlayedServices& instance();

  void sleep(bool sleeping);
  void warnOfLowMemory();
  void joinWifi(const QString& ssid);
  // The bodies received so far.
  QStringList notifications() const;

 private:
  PlayedServices();

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& call, const QDBusConnection& bus) override;
  QVariantMap propertiesOf(const QString& path) const;

  TempDir m_folder;
  Process m_daemon;
  QDBusConnection m_bus;
  mutable std::mutex m_mutex;
  QString m_ssid = "Street";
  QStringList m_notifications;
};

}  // namespace kestrune::test
