/*
 * Runs a private dbus-daemon, points both bus addresses of the environment at it, and answers
 * there under four service names with a single object. Signals go out from the public methods,
 * while calls from the app arrive in handleMessage, which answers from the network name and
 * records notification bodies. A mutex guards both, as calls may arrive on another thread. The
 * instance must exist before anything in the program first connects to a bus.
 */
#include "tests/e2e/desktop/played_services.h"

#include <gtest/gtest.h>

#include <QDBusMetaType>
#include <QDBusObjectPath>

#include "tests/support/qt/waiting.h"

namespace kestrune::test {
namespace {

constexpr char kNetworkManagerPath[] = "/org/freedesktop/NetworkManager";

// Without a folder of services, so that the bus starts none of the machine's own.
std::string busConfiguration(const TempDir& folder) {
  return folder.Write("bus.conf", fmt::format(R"(<busconfig><listen>unix:path={}</listen>
      <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/>
      <allow own="*"/></policy></busconfig>)",
                                              (folder / "bus").string()));
}

QDBusConnection connectTo(const Process& daemon) {
  // The address is complete once its newline has arrived. Both variables must be set before Qt
  // opens its shared connections.
  EXPECT_TRUE(eventually([&] { return daemon.Output().ends_with('\n'); })) << daemon.Errors();
  const QByteArray address = QByteArray::fromStdString(daemon.Output()).trimmed();
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
  return QDBusConnection::connectToBus(address, "played");
}

}  // namespace

PlayedServices& PlayedServices::instance() {
  static PlayedServices services;
  return services;
}

PlayedServices::PlayedServices()
    : m_daemon({"dbus-daemon", "--nofork", "--print-address", "--config-file",
                busConfiguration(m_folder)}),
      m_bus(connectTo(m_daemon)) {
  qDBusRegisterMetaType<QList<QDBusObjectPath>>();
  // Answers for every path below /org, including the made-up /org/active and /org/point.
  EXPECT_TRUE(m_bus.registerVirtualObject("/org", this, QDBusConnection::SubPath));
  for (const char* name : {"Notifications", "login1", "NetworkManager", "LowMemoryMonitor"})
    EXPECT_TRUE(m_bus.registerService(QString("org.freedesktop.") + name));
}

void PlayedServices::sleep(bool sleeping) {
  m_bus.send(QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        "PrepareForSleep")
             << sleeping);
}

void PlayedServices::warnOfLowMemory() {
  // The level is a D-Bus byte; a plain 100 would be sent as a 32-bit integer.
  m_bus.send(QDBusMessage::createSignal("/org/freedesktop/LowMemoryMonitor",
                                        "org.freedesktop.LowMemoryMonitor", "LowMemoryWarning")
             << QVariant::fromValue(uchar{100}));
}

void PlayedServices::joinWifi(const QString& ssid) {
  const std::lock_guard lock(m_mutex);
  // Stored before the signal goes out. The signal carries no values, so a listener has to ask with
  // GetAll and then finds the new name.
  m_ssid = ssid;
  m_bus.send(QDBusMessage::createSignal(kNetworkManagerPath, "org.freedesktop.DBus.Properties",
                                        "PropertiesChanged")
             << "org.freedesktop.NetworkManager" << QVariantMap() << QStringList());
}

QStringList PlayedServices::notifications() const {
  const std::lock_guard lock(m_mutex);
  return m_notifications;
}

bool PlayedServices::handleMessage(const QDBusMessage& call, const QDBusConnection& bus) {
  const std::lock_guard lock(m_mutex);
  if (call.member() == "GetAll") return bus.send(call.createReply(propertiesOf(call.path())));
  // Returning false lets Qt answer with an error. In this signature, argument 4 is the
  // notification's body.
  if (call.member() != "Notify" || call.signature() != "susssasa{sv}i") return false;
  m_notifications.append(call.arguments().at(4).toString());
  return bus.send(call.createReply(1u));
}

// The caller holds the mutex. The paths form a chain from manager to active connection to access
// point, and any other path gets the access point's properties.
QVariantMap PlayedServices::propertiesOf(const QString& path) const {
  if (path == kNetworkManagerPath)
    return {{"ActiveConnections", QVariant::fromValue(QList{QDBusObjectPath("/org/active")})}};
  if (path == "/org/active") {
    return {{"State", 2u},
            {"Type", "802-11-wireless"},
            {"SpecificObject", QVariant::fromValue(QDBusObjectPath("/org/point"))}};
  }
  return {{"Ssid", m_ssid.toUtf8()}, {"HwAddress", "02:00:00:00:00:01"}};
}

}  // namespace kestrune::test
