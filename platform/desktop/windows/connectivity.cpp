// The IP helper tells which adapters carry traffic, the WLAN service which Wi-Fi one of them is
// on. The service's library is opened from the system's folder on first use, since a machine
// without Wi-Fi may lack it.
#include "platform/desktop/connectivity.h"

#include <QPointer>

#include "platform/desktop/windows_text/network_kinds.h"
#include "platform/shared_library.h"
#include "platform/windows/socket_address.h"
// After the system headers.
#include <iphlpapi.h>
#include <netioapi.h>
#include <wlanapi.h>

namespace kestrune::platform {
namespace {

struct Wlan {
  decltype(&WlanOpenHandle) open = nullptr;
  decltype(&WlanCloseHandle) close = nullptr;
  decltype(&WlanEnumInterfaces) enumerate = nullptr;
  decltype(&WlanQueryInterface) query = nullptr;
  decltype(&WlanFreeMemory) free = nullptr;

  static const Wlan* Shared() {
    static const std::optional<Wlan> wlan = []() -> std::optional<Wlan> {
      const Result<void*> library = OpenLibrary("wlanapi.dll");
      if (!library) return std::nullopt;
      const auto find = [&](const char* name) {
        return FindInLibrary(*library, name).value_or(nullptr);
      };
      Wlan found;
      found.open = reinterpret_cast<decltype(open)>(find("WlanOpenHandle"));
      found.close = reinterpret_cast<decltype(close)>(find("WlanCloseHandle"));
      found.enumerate = reinterpret_cast<decltype(enumerate)>(find("WlanEnumInterfaces"));
      found.query = reinterpret_cast<decltype(query)>(find("WlanQueryInterface"));
      found.free = reinterpret_cast<decltype(free)>(find("WlanFreeMemory"));
      if (!found.open || !found.close || !found.enumerate || !found.query || !found.free) {
        return std::nullopt;
      }
      return found;
    }();
    return wlan ? &*wlan : nullptr;
  }
};

// ERROR_ACCESS_DENIED where the user has not let programs know the location.
struct WifiReading {
  std::optional<WifiNetwork> network;
  DWORD error = ERROR_SUCCESS;
};

WifiReading ReadWifi() {
  const Wlan* wlan = Wlan::Shared();
  if (wlan == nullptr) return {std::nullopt, ERROR_SERVICE_NOT_ACTIVE};
  DWORD version = 0;
  HANDLE client = nullptr;
  if (const DWORD code = wlan->open(2, nullptr, &version, &client); code != ERROR_SUCCESS) {
    return {std::nullopt, code};
  }
  WifiReading reading;
  WLAN_INTERFACE_INFO_LIST* interfaces = nullptr;
  if (wlan->enumerate(client, nullptr, &interfaces) == ERROR_SUCCESS) {
    for (DWORD i = 0; i < interfaces->dwNumberOfItems && !reading.network; ++i) {
      const WLAN_INTERFACE_INFO& entry = interfaces->InterfaceInfo[i];
      if (entry.isState != wlan_interface_state_connected) continue;
      DWORD size = 0;
      WLAN_CONNECTION_ATTRIBUTES* connection = nullptr;
      const DWORD code =
          wlan->query(client, &entry.InterfaceGuid, wlan_intf_opcode_current_connection, nullptr,
                      &size, reinterpret_cast<void**>(&connection), nullptr);
      if (code != ERROR_SUCCESS) {
        reading.error = code;
        continue;
      }
      const DOT11_SSID& ssid = connection->wlanAssociationAttributes.dot11Ssid;
      reading.network = WifiOf(
          QByteArrayView(ssid.ucSSID, std::min<ULONG>(ssid.uSSIDLength, sizeof(ssid.ucSSID))),
          QByteArrayView(connection->wlanAssociationAttributes.dot11Bssid, 6));
      wlan->free(connection);
    }
    wlan->free(interfaces);
  }
  wlan->close(client, nullptr);
  return reading;
}

QList<AdapterState> ReadAdapters() {
  QList<AdapterState> adapters;
  ULONG size = 32 * 1024;
  std::unique_ptr<std::byte[]> buffer;
  ULONG code = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && code == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer = std::make_unique<std::byte[]>(size);
    code = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (code != ERROR_SUCCESS) return adapters;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
       adapter != nullptr; adapter = adapter->Next) {
    AdapterState& state = adapters.emplace_back();
    state.type = adapter->IfType;
    state.description = QString::fromWCharArray(adapter->Description);
    state.up = adapter->OperStatus == IfOperStatusUp;
    for (auto* own = adapter->FirstUnicastAddress; own != nullptr; own = own->Next) {
      if (ToEndpoint(*own->Address.lpSockaddr).addr.IsGlobalUnicast()) state.routable = true;
    }
  }
  return adapters;
}

struct Watch {
  QPointer<QObject> context;
  std::function<void()> callback;
  HANDLE interfaces = nullptr;
  HANDLE addresses = nullptr;
};

// On a thread of the system's: the work moves to the UI thread.
template <typename Row>
void CALLBACK Changed(void* watch, Row*, MIB_NOTIFICATION_TYPE) {
  const auto* self = static_cast<const Watch*>(watch);
  if (self->context != nullptr) {
    QMetaObject::invokeMethod(self->context, self->callback, Qt::QueuedConnection);
  }
}

}  // namespace

Networks ReadNetworks() {
  const QList<AdapterState> adapters = ReadAdapters();
  const bool has_wifi = std::any_of(adapters.begin(), adapters.end(), [](const AdapterState& a) {
    return a.up && KindOfAdapter(a.type, a.description) == NetworkKind::kWifi;
  });
  return NetworksOf(adapters, has_wifi ? ReadWifi().network : std::nullopt);
}

bool IsWifiNameWithheld() { return ReadWifi().error == ERROR_ACCESS_DENIED; }

void WatchNetworks(QObject* context, std::function<void()> callback) {
  auto* watch = new Watch{context, std::move(callback)};
  NotifyIpInterfaceChange(AF_UNSPEC, &Changed<MIB_IPINTERFACE_ROW>, watch, FALSE,
                          &watch->interfaces);
  NotifyUnicastIpAddressChange(AF_UNSPEC, &Changed<MIB_UNICASTIPADDRESS_ROW>, watch, FALSE,
                               &watch->addresses);
  // Cancelling waits for a callback that is under way, after which the watch can go.
  QObject::connect(context, &QObject::destroyed, [watch] {
    if (watch->interfaces != nullptr) CancelMibChangeNotify2(watch->interfaces);
    if (watch->addresses != nullptr) CancelMibChangeNotify2(watch->addresses);
    delete watch;
  });
}

}  // namespace kestrune::platform
