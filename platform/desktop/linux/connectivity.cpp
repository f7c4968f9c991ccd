#include "platform/desktop/connectivity.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QFileInfo>
#include <QSocketNotifier>

#include "platform/desktop/linux/bus_signal.h"
#include "platform/network.h"

namespace kestrune::platform {
namespace {

constexpr char kManager[] = "org.freedesktop.NetworkManager";
constexpr char kManagerPath[] = "/org/freedesktop/NetworkManager";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr int kCallMilliseconds = 2000;
constexpr unsigned kActivated = 2;

constexpr std::pair<const char*, NetworkKind> kConnectionTypes[] = {
    {"802-11-wireless", NetworkKind::kWifi},
    {"802-3-ethernet", NetworkKind::kEthernet},
    {"gsm", NetworkKind::kMobile},
    {"cdma", NetworkKind::kMobile},
    {"vpn", NetworkKind::kVpn},
    {"wireguard", NetworkKind::kVpn},
    {"tun", NetworkKind::kVpn},
    {"bluetooth", NetworkKind::kBluetooth},
};

QVariantMap PropertiesOf(const QString& path, const QString& kind) {
  QDBusMessage call = QDBusMessage::createMethodCall(kManager, path, kProperties, "GetAll");
  call.setArguments({kManager + kind});
  call.setAutoStartService(false);
  return QDBusReply<QVariantMap>(
      QDBusConnection::systemBus().call(call, QDBus::Block, kCallMilliseconds));
}

NetworkKind KindOfType(const QString& type) {
  for (const auto& [name, kind] : kConnectionTypes) {
    if (type == name) return kind;
  }
  return NetworkKind::kOther;
}

Networks AskNetworkManager() {
  Networks networks;
  const QVariant active = PropertiesOf(kManagerPath, "")["ActiveConnections"];
  for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(active)) {
    const QVariantMap connection = PropertiesOf(path.path(), ".Connection.Active");
    if (connection["State"].toUInt() != kActivated || connection["Type"] == "loopback") continue;
    networks.kinds.append(KindOfType(connection["Type"].toString()));
    if (networks.kinds.last() != NetworkKind::kWifi) continue;
    const QVariantMap point =
        PropertiesOf(connection["SpecificObject"].value<QDBusObjectPath>().path(), ".AccessPoint");
    if (point.isEmpty()) continue;
    networks.wifi = {QString::fromUtf8(point["Ssid"].toByteArray()), point["HwAddress"].toString()};
  }
  return networks;
}

NetworkKind KindOfInterface(const QString& name) {
  const auto has = [&](const char* entry) {
    return QFileInfo::exists("/sys/class/net/" + name + entry);
  };
  if (has("/wireless")) return NetworkKind::kWifi;
  if (has("/tun_flags") || name.startsWith("wg")) return NetworkKind::kVpn;
  if (name.startsWith("ww")) return NetworkKind::kMobile;
  return has("/device") ? NetworkKind::kEthernet : NetworkKind::kOther;
}

Networks AskKernel() {
  Networks networks;
  for (const NetworkInterface& link : ListInterfaces().value_or(std::vector<NetworkInterface>())) {
    const bool addressed =
        std::any_of(link.addresses.begin(), link.addresses.end(),
                    [](const IpPrefix& own) { return own.addr().IsGlobalUnicast(); });
    if (link.up && addressed) networks.kinds.append(KindOfInterface(link.name.c_str()));
  }
  return networks;
}

void WatchKernel(QObject* context, const std::function<void()>& callback) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  const sockaddr_nl groups{.nl_family = AF_NETLINK,
                           .nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR};
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&groups), sizeof(groups)) != 0) {
    close(fd);
    return;
  }
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context);
  QObject::connect(notifier, &QObject::destroyed, [fd] { close(fd); });
  QObject::connect(notifier, &QSocketNotifier::activated, context, [fd, callback] {
    for (char ignored; recv(fd, &ignored, 1, 0) >= 0;) continue;
    callback();
  });
}

}  // namespace

Networks ReadNetworks() {
  Networks networks = AskNetworkManager();
  if (networks.kinds.isEmpty()) networks = AskKernel();
  auto& kinds = networks.kinds;
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return networks;
}

bool IsWifiNameWithheld() { return false; }

void WatchNetworks(QObject* context, std::function<void()> callback) {
  WatchKernel(context, callback);
  new BusSignal(context, kManager, kManagerPath, kProperties, "PropertiesChanged",
                [callback](const QVariantList&) { callback(); });
}

}  // namespace kestrune::platform
