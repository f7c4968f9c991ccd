// Keeps the state's picture of the machine's networks current: their kinds, the Wi-Fi's name and
// the local address. On-demand rules and scenes follow from that. UI thread only.
#pragma once

#include "app/models/app_state.h"
#include "app/state/debouncer.h"
#include "app/state/worker.h"

namespace kestrune::platform {
struct Networks;
}

namespace kestrune::app {

class NetworkWatcher : public QObject {
 public:
  explicit NetworkWatcher(AppState& state);

 private:
  void look();
  void publish(const platform::Networks& networks, const QString& localIp);

  AppState& m_state;
  bool m_known = false;
  bool m_hadVpn = false;
  Debouncer m_debouncer;
  SerialWorker m_worker;
};

// The access point's hardware address; nothing off Wi-Fi.
Future<std::optional<QString>> getWifiBssid();

// Stores the permission to read the Wi-Fi's name and, where that is granted, the name.
Future<void> refreshWifiPermission(QObject* owner, AppState& state);

}  // namespace kestrune::app
