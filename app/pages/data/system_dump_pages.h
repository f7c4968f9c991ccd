// The routing table and the system's proxy settings, as texts that can be copied.
#pragma once

#include "app/state/future.h"
#include "app/ui_kit/page.h"

namespace kestrune::app {

class SystemDumpPage : public Page {
 protected:
  // A text that is empty or fails to come shows as "No data".
  SystemDumpPage(const QString& title, const Future<QString>& text);

 private:
  Observable<QString> m_text;
  Observable<bool> m_loading{true};
};

class RoutingTablePage : public SystemDumpPage {
 public:
  RoutingTablePage();
};

class SystemProxySettingsPage : public SystemDumpPage {
 public:
  SystemProxySettingsPage();
};

}  // namespace kestrune::app
