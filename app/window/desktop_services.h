// Joins the running app to the desktop around it: links, start at login, notifications, hot keys,
// sleep, the networks, updates and usage reports. What a desktop lacks is quietly left out.
#pragma once

#include "app/desktop/network_watcher.h"
#include "app/desktop/online/public_ip_check.h"
#include "app/desktop/online/usage_reporter.h"
#include "app/window/update_offer.h"
#include "platform/desktop/hot_keys.h"

namespace kestrune::app {

class DesktopServices : public QObject {
 public:
  DesktopServices(App& app, MainWindow& window,
                  const ServiceSettings& services = ServiceSettings::ofThisBuild());

 private:
  void registerUrlSchemes();
  void setLaunchAtLogin(bool wanted);
  void registerHotKeys(const QList<HotKeyAction>& bindings);
  void runHotAction(HotAction action);

  App& m_app;
  MainWindow& m_window;
  const QString m_program;
  NetworkWatcher m_networks;
  UsageReporter m_usage;
  UpdateChecker m_updateChecker;
  UpdateOffer m_updateOffer;
  std::optional<PublicIpCheck> m_publicIp;
  platform::HotKeys m_hotKeys;
  Debouncer m_debouncer;
  SerialWorker m_entryWriter;
};

}  // namespace kestrune::app
