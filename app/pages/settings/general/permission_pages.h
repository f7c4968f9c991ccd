// What the app may use: the Wi-Fi's name, notifications and the clipboard. The desktop decides the
// first two.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;
class AppState;

bool isLocationGranted(const AppState& state);

class LocationPermissionPage : public TablePage {
 public:
  explicit LocationPermissionPage(App& app);
};

class NotificationsPermissionPage : public TablePage {
 public:
  explicit NotificationsPermissionPage(App& app);
};

class ClipboardSettingsPage : public TablePage {
 public:
  explicit ClipboardSettingsPage(App& app);
};

}  // namespace kestrune::app
